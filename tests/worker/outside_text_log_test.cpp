// Texts from outside the program (the CA service's answers, the legacy RA's body, the
// token's label) reach the log with their control characters spelled out: they can
// neither start a line that looks like the program's own nor drive the terminal.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/pki/test_pki.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"

#include <openssl/pem.h>

#include <algorithm>

#include <gtest/gtest.h>

using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

// A line break followed by a line of the log's own form, and a terminal escape.
const std::string forged = "refused\r\n2026/12/16 19:43:08 Successfully logged in\x1b[2J\x1b]0;x\x07";
const std::string forged_logged =
    "refused\\r\\n2026/12/16 19:43:08 Successfully logged in\\x1b[2J\\x1b]0;x\\x07";

std::string pem_of(const X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string on_one_line(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// What the log file holds must show each entry on a line of its own and no escape byte.
void expect_no_forged_line(const std::string& log_text)
{
    EXPECT_EQ(log_text.find('\x1b'), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find('\r'), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("\n2026/12/16 19:43:08 Successfully"), std::string::npos) << log_text;
}

}

TEST(OutsideTextInTheLog, ServiceTextsCannotForgeLogLines)
{
    CaService service;
    EnvGuard trust = service.trust_root();
    LogCapture log;
    WorkerHarness h;
    h.worker.api_key.set(Secret("key"));
    h.worker.api_host.set(service.host());
    h.worker.pkcs10 = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";

    const std::string certificate_pem = pem_of(test_pki::make_chain().end_entity.certificate.get());
    std::string certificate_crlf;
    for (char c : certificate_pem)
        certificate_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Our own PEM of the certificate: line feeds only, none after the footer.
    const std::string certificate_logged = certificate_pem.substr(0, certificate_pem.size() - 1);

    auto issued = [](const std::string& certificate) {
        return json{{"body", json{{"Success", true}, {"Certificate", certificate}, {"Pkcs7", ""}}.dump()}};
    };
    struct Case {
        const char* name;
        std::string command;
        json control;
        Strings sent;     // the user still sees the text as it came
        std::string log;  // the log's messages, without date and time
    };
    const Case cases[] = {
        {"issue refused", "issueCertificate",
         {{"body", json{{"Success", false}, {"Error", forged}}.dump()}},
         {"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", forged},
         "Sending certificate request for bob\nCertificate issuance failed\n" + forged_logged + "\n"},
        {"certificate text that is no certificate", "issueCertificate", issued(forged), {"certificateReceived"},
         "Sending certificate request for bob\nReceived certificate\n" + forged_logged + "\n"},
        {"a certificate with a line after it", "issueCertificate", issued(certificate_pem + forged),
         {"certificateReceived"},
         "Sending certificate request for bob\nReceived certificate\n" + on_one_line(certificate_pem) +
             forged_logged + "\n"},
        {"a certificate in PEM keeps its lines", "issueCertificate", issued(certificate_crlf),
         {"certificateReceived"},
         "Sending certificate request for bob\nReceived certificate\n" + certificate_logged + "\n"},
        {"legacy RA accepted", "submitCSR", {{"body", forged}}, {"CSRsubmitted"},
         "Submitting CSR to the legacy RA\nCSR submitted\n" + forged_logged + "\n"},
        {"legacy RA refused", "submitCSR", {{"status", 403}, {"body", forged}},
         {"opFailed", "3", "Σφάλμα στην υποβολή του CSR", "403 Forbidden: " + forged},
         "Submitting CSR to the legacy RA\nCSR submission failed\n403 Forbidden: " + forged_logged + "\n"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_control(c.control);
        if (c.command == "issueCertificate")
            h.run(c.command, {"bob", "code"});
        else
            h.run(c.command, {"code"});
        EXPECT_EQ(h.messages(), c.sent);
        const std::string messages = log.messages();
        EXPECT_EQ(messages.substr(seen), c.log);
        seen = messages.size();
    }
    expect_no_forged_line(log.text());
}

TEST(OutsideTextInTheLog, TheTokensLabelCannotForgeLogLines)
{
    SoftHsmStore store;
    const std::string label = "a\n2026/12/16 19:43:08 b\x1b[2J";
    store.init_token(label);
    LogCapture log;
    WorkerHarness h({softhsm_module});
    std::vector<Strings> found = h.discover();
    // The wizard receives the label as the token has it.
    auto token = std::find_if(found.begin(), found.end(), [&](const Strings& texts) { return texts[0] == label; });
    ASSERT_NE(token, found.end());
    h.run("openSession", {std::to_string(token - found.begin())});
    EXPECT_EQ(h.messages(), Strings{"sessionOpened"});

    const std::string texts = "a\\n2026/12/16 19:43:08 b\\x1b[2J SoftHSM project SoftHSM v2";
    const std::string messages = log.messages();
    EXPECT_NE(messages.find("Found token " + texts + " on slot "), std::string::npos) << messages;
    EXPECT_NE(messages.find("Using token " + texts + " on slot "), std::string::npos) << messages;
    expect_no_forged_line(log.text());
    EXPECT_EQ(log.text().find("\n2026/12/16 19:43:08 b"), std::string::npos) << log.text();
}
