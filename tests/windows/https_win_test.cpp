// The CA service client on Windows: the server's chain is judged by Windows' chain
// engine inside the TLS handshake, against the machine's stores, here given the local
// CA service's test root (and, for one case, its issuing CA as a distrusted one) for
// the length of a test. The service's certificates reach the engine's online parts
// on the loopback: a CRL that revokes one of them, and the issuing CA that another
// names in its AIA without sending it.

#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "system_store.h"
#include "worker/failure_details.h"
#include "worker/net/https_client.h"

#include <gtest/gtest.h>

using windows_test::service_host;
using windows_test::setting;
using windows_test::SystemStoreCertificate;

namespace {

HttpsResult version_query(const std::string& host)
{
    HttpsClient client;
    return client.get("https://" + host + "/ca/v1/version?APIKey=windows-test-key");
}

std::string cause_line(const std::string& host, const HttpsResult& result)
{
    const std::string details = transport_details(host, result);
    const auto start = details.find("Αιτία: ");
    return start == std::string::npos ? details : details.substr(start, details.find('\n', start) - start);
}

const char* const untrusted_root =
    "Αιτία: Το πιστοποιητικό του διακομιστή δεν οδηγεί σε αρχή πιστοποίησης που εμπιστεύεται αυτός ο υπολογιστής.";
const char* const revoked = "Αιτία: Το πιστοποιητικό του διακομιστή, ή της αρχής που το εξέδωσε, έχει ανακληθεί.";
const char* const wrong_name = "Αιτία: Το πιστοποιητικό του διακομιστή έχει εκδοθεί για άλλο όνομα διακομιστή.";
const char* const distrusted = "Αιτία: Το πιστοποιητικό του διακομιστή, ή της αρχής που το εξέδωσε, έχει "
                               "χαρακτηριστεί μη έμπιστο σε αυτόν τον υπολογιστή.";
const char* const not_trusted = "Αιτία: Το πιστοποιητικό του διακομιστή δεν είναι έμπιστο.";
const char* const revocation_unchecked = "The revocation of the server's certificates could not be checked "
                                         "(no answer from where the certificates point); accepted without it";

class WindowsHttps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(setting("CA_SERVICE_PORT").empty()) << "no CA service named in CA_SERVICE_PORT";
        ASSERT_FALSE(root_der.empty());
    }
    std::vector<unsigned char> root_der = windows_test::service_root_der();
};

}

TEST_F(WindowsHttps, WithoutTheRootTheServerIsNotTrusted)
{
    const std::string host = service_host("CA_SERVICE_PORT");
    const HttpsResult result = version_query(host);
    ASSERT_TRUE(result.transport_error);
    EXPECT_EQ(result.fault, TransportFault::untrusted_certificate);
    EXPECT_EQ(cause_line(host, result), untrusted_root);
    EXPECT_NE(result.transport_error->find("Windows refused the server's certificate: CERT_E_"), std::string::npos)
        << *result.transport_error;
}

// Each server of the service, judged with the test root trusted.
TEST_F(WindowsHttps, ServersJudgedByTheChainEngine)
{
    SystemStoreCertificate root(L"Root", root_der);
    ASSERT_TRUE(root.seen(L"Root"));
    struct Case {
        const char* name;
        std::string host;
        const char* cause;        // nullptr: an answer arrives
        const char* description;  // a part of the logged description
    };
    const std::string localhost = "localhost:";
    const Case cases[] = {
        {"the service", service_host("CA_SERVICE_PORT"), nullptr, ""},
        // By name, the SSL policy checks the name too.
        {"the service by name", localhost + setting("CA_SERVICE_PORT"), nullptr, ""},
        // The issuing CA is not sent: Windows fetches it from the certificate's AIA.
        {"issuer only through AIA", service_host("CA_SERVICE_AIA_PORT"), nullptr, ""},
        // Its root is in no store: the chain stops at the server's certificate.
        {"another root", service_host("CA_SERVICE_UNTRUSTED_PORT"), untrusted_root, "CERT_E_CHAINING"},
        {"revoked by the issuing CA's CRL", service_host("CA_SERVICE_REVOKED_PORT"), revoked, "REVOKED"},
        {"another name, by name", localhost + setting("CA_SERVICE_WRONG_HOST_PORT"), wrong_name,
         "CERT_E_CN_NO_MATCH"},
        // For an address the name is libcurl's to check, after the handshake.
        {"another name, by address", service_host("CA_SERVICE_WRONG_HOST_PORT"), wrong_name,
         "no alternative certificate subject name matches target host name '127.0.0.1'"},
        // Windows accepts a name in the common name; the TLS policy does not.
        {"name only in the common name", localhost + setting("CA_SERVICE_NO_ALT_NAME_PORT"), not_trusted,
         "names no host in subjectAltName"},
    };
    for (const Case& c : cases) {
        const HttpsResult result = version_query(c.host);
        if (!c.cause) {
            EXPECT_FALSE(result.transport_error) << c.name << ": " << *result.transport_error;
            EXPECT_EQ(result.status, 200) << c.name;
            // The issuing CA names no CRL: its revocation cannot be checked, which is
            // let through and noted.
            EXPECT_EQ(result.notes, std::vector<std::string>{revocation_unchecked}) << c.name;
            continue;
        }
        ASSERT_TRUE(result.transport_error) << c.name;
        EXPECT_EQ(result.fault, TransportFault::untrusted_certificate) << c.name;
        EXPECT_EQ(cause_line(c.host, result), c.cause) << c.name;
        EXPECT_NE(result.transport_error->find(c.description), std::string::npos)
            << c.name << ": " << *result.transport_error;
    }
}

TEST_F(WindowsHttps, AnIssuingCaInTheDisallowedStoreIsRefused)
{
    SystemStoreCertificate root(L"Root", root_der);
    SystemStoreCertificate issuing(L"Disallowed",
                                   windows_test::certificate_der(windows_test::host_path(setting("CA_SERVICE_ISSUING"))));
    ASSERT_TRUE(issuing.seen(L"Disallowed"));
    const std::string host = service_host("CA_SERVICE_PORT");
    const HttpsResult result = version_query(host);
    ASSERT_TRUE(result.transport_error);
    EXPECT_EQ(cause_line(host, result), distrusted);
}

// The whole road on Windows: a key pair and request on the SoftHSM2 token, the
// certificate issued by the service over HTTPS, and stored on the token.
TEST_F(WindowsHttps, CertificateIssuedByTheServiceAndImportedOnTheToken)
{
    SystemStoreCertificate root(L"Root", root_der);
    SoftHsmStore store;
    store.init_token("win token", "1234");
    LogCapture log;
    WorkerHarness h({softhsm_module});
    ASSERT_EQ(h.open_token("win token"), std::vector<std::string>{"loginSuccess"});
    h.run("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"});
    h.run("genCSR");
    ASSERT_EQ(h.messages(), std::vector<std::string>{"csrGenerated"});

    h.worker.api_key.set(Secret("windows-test-key"));
    h.worker.api_host.set(service_host("CA_SERVICE_PORT"));
    h.run("issueCertificate", {"alice", "enrollment-code"});
    ASSERT_EQ(h.messages(), std::vector<std::string>{"certificateReceived"});
    h.run("importCertificate");
    EXPECT_EQ(h.messages(), std::vector<std::string>{"certsImported"});
    EXPECT_NE(log.messages().find("Received certificate\n"), std::string::npos) << log.messages();
}
