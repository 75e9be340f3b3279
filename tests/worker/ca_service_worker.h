#pragma once
// A worker talking to the local CA service, with the credentials, texts and
// reports that the CA service tests share. Every test checks at its end that no
// credential reached the log.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/test_support.h"
#include "worker/pkcs11worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Strings = std::vector<std::string>;

// Credentials with a distinctive start (which the log must never show) and
// characters that a URL, a form or a JSON text would otherwise misread.
inline const std::string key_marker = "apikey7Q2";
inline const std::string api_key_text = key_marker + "+&#=? x";
inline const std::string code_marker = "enroll5X8";
inline const std::string code_text = code_marker + "<&>";
inline const std::string authcode_marker = "authcode3M1";
inline const std::string authcode_text = authcode_marker + " +";

inline const std::string some_pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/9=\n-----END CERTIFICATE REQUEST-----";

inline const std::string connection_text =
    "Δεν ήταν δυνατή η σύνδεση με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.";
inline const std::string information_text =
    "Δεν ήταν δυνατή η λήψη πληροφοριών σχετικά με το API.\n"
    "H έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.";
inline const std::string not_sent_text = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
inline const Strings issue_not_sent{"opFailed", "2", "Έκδοση πιστοποιητικού", not_sent_text};
inline const Strings submit_not_sent{"opFailed", "2", "Υποβολή CSR", not_sent_text};

// One operation of the CA client with what it logs and reports when no response
// arrives; a log line describing the cause follows the lines given. The failure
// dialog's reports come with their details first.
struct TransportFailure {
    const char* name;
    std::function<void(PKCS11Worker&)> run;
    std::string log;
    Strings report;
    bool with_details = true;
};

inline const std::vector<TransportFailure>& transport_failures()
{
    static const std::vector<TransportFailure> operations{
        {"version", [](PKCS11Worker& w) { w.get_api_version(); },
         "Getting API version\nFailed to get API version\n",
         {"apiVersionFail", "Σφάλμα στη σύνδεση με το API", connection_text},
         false},
        {"issue", [](PKCS11Worker& w) { w.get_cert("bob", Secret(code_text)); },
         "Sending certificate request for bob\nFailed to send the certificate request\n", issue_not_sent},
        {"legacy RA", [](PKCS11Worker& w) { w.submit_csr(Secret(authcode_text)); },
         "Submitting CSR to the legacy RA\nFailed to submit the CSR\n", submit_not_sent},
    };
    return operations;
}

class CaServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service = std::make_unique<CaService>(std::vector<std::string>{proxy_only_host}, true);
    }
    static void TearDownTestSuite() { service.reset(); }

    void SetUp() override
    {
        service->set_control(nlohmann::json::object());
        worker.master = ReceiveEnd(commands);
        worker.slave = SendEnd(messages);
        worker.api_key.set(Secret(api_key_text));
        worker.api_host.set(service->host());
        worker.pkcs10 = some_pem;
        requests_seen = service->requests().size();
    }

    void TearDown() override
    {
        const std::string text = log.text();
        for (const std::string& marker : {key_marker, code_marker, authcode_marker})
            EXPECT_EQ(text.find(marker), std::string::npos) << marker << " in the log:\n" << text;
    }

    // The messages sent since the last call.
    Strings sent()
    {
        Strings out;
        while (auto value = messages->receive_for(std::chrono::milliseconds(0)))
            out.push_back(*value);
        return out;
    }

    // The log's messages written since the last call.
    std::string new_log()
    {
        const std::string all = log.messages();
        std::string fresh = all.substr(log_seen);
        log_seen = all.size();
        return fresh;
    }

    // Runs the operation and checks that it reported a transport failure whose
    // logged description holds `description`. The failure dialog's details name the
    // host and, when `cause` is given, say that cause; they hold no credential.
    void expect_transport_failure(const TransportFailure& op, const std::string& condition,
                                  const std::string& description, const std::string& cause = "")
    {
        op.run(worker);
        Strings report = sent();
        if (op.with_details) {
            ASSERT_GE(report.size(), 2u) << condition << ", " << op.name;
            EXPECT_EQ(report[0], "failureDetails") << condition << ", " << op.name;
            const std::string& details = report[1];
            const std::string host = worker.api_host.get();
            EXPECT_TRUE(details.starts_with("Διακομιστής: " + (host.empty() ? std::string("(κενός)") : host) +
                                            "\nΑιτία: "))
                << condition << ", " << op.name << ":\n" << details;
            if (!cause.empty()) {
                EXPECT_NE(details.find("\nΑιτία: " + cause + "\n"), std::string::npos)
                    << condition << ", " << op.name << ":\n" << details;
            }
            const std::size_t described = details.find("\nΠεριγραφή: ");
            EXPECT_NE(described, std::string::npos) << condition << ", " << op.name << ":\n" << details;
            EXPECT_NE(details.find(description, described), std::string::npos)
                << condition << ", " << op.name << ":\n" << details;
            // The proxy tests' password too.
            for (const std::string& secret :
                 {key_marker, code_marker, authcode_marker, std::string("APIKey"), std::string("pr0xyS3cret")})
                EXPECT_EQ(details.find(secret), std::string::npos) << secret << " in:\n" << details;
            report.erase(report.begin(), report.begin() + 2);
        }
        EXPECT_EQ(report, op.report) << condition << ", " << op.name;
        const std::string lines = new_log();
        EXPECT_TRUE(lines.starts_with(op.log)) << condition << ", " << op.name << ":\n" << lines;
        EXPECT_NE(lines.substr(std::min(op.log.size(), lines.size())).find(description), std::string::npos)
            << condition << ", " << op.name << ":\n" << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), std::count(op.log.begin(), op.log.end(), '\n') + 1)
            << lines;
    }

    // The requests that reached the service since the last call.
    std::vector<RecordedRequest> new_requests()
    {
        std::vector<RecordedRequest> all = service->requests();
        std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(requests_seen), all.end());
        requests_seen = all.size();
        return fresh;
    }

    // A name no name server knows: only the CONNECT proxy, which sends every tunnel
    // to 127.0.0.1, can reach it.
    static constexpr const char* proxy_only_host = "ca.ormelid.test";
    static inline std::unique_ptr<CaService> service;

    LogCapture log;
    EnvGuard proxy_upper{"HTTPS_PROXY", std::nullopt};
    EnvGuard proxy_lower{"https_proxy", std::nullopt};
    EnvGuard trust = service->trust_root();
    std::shared_ptr<Channel> commands = std::make_shared<Channel>(64);
    std::shared_ptr<Channel> messages = std::make_shared<Channel>(64);
    PKCS11Worker worker;
    std::size_t requests_seen = 0;
    std::size_t log_seen = 0;
};

