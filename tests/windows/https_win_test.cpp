// The CA service client on Windows: the server's certificate is checked against the
// Windows certificate store, here given the local CA service's test root for the
// length of a test. The service (ca_service.py) runs beside wine, started by
// scripts/test-windows, which names it in CA_SERVICE_PORT, CA_SERVICE_WRONG_HOST_PORT,
// CA_SERVICE_UNTRUSTED_PORT and CA_SERVICE_ROOT.

#include "fixtures/pki/test_pki.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>

namespace {

std::string service_setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string service_host(const char* port_variable)
{
    return "127.0.0.1:" + service_setting(port_variable);
}

// The service's root, read from the build machine's file system through drive Z:.
X509Ptr service_root()
{
    std::string path = "Z:" + service_setting("CA_SERVICE_ROOT");
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string pem = read_file(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Whether the trusted roots, as a store opened afresh shows them (libcurl opens it so),
// hold the certificate.
bool in_root_store(const Bytes& der)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    bool seen = false;
    PCCERT_CONTEXT c = nullptr;
    while (store && (c = CertEnumCertificatesInStore(store, c))) {
        if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) {
            seen = true;
            CertFreeCertificateContext(c);
            break;
        }
    }
    if (store)
        CertCloseStore(store, 0);
    return seen;
}

// The root among the trusted roots while the guard lives: added to the current user's
// store unless it is there already. Wine's ROOT store is built from the host's
// certificate bundle and takes no additions: under wine the root is trusted only when
// the test runs where that bundle carries it (with_test_root.sh).
class TrustedRoot {
public:
    explicit TrustedRoot(const X509* root) : der_(test_pki::der_of(root))
    {
        if (in_root_store(der_))
            return;
        store_ = CertOpenSystemStoreW(0, L"ROOT");
        if (store_)
            CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    }
    ~TrustedRoot()
    {
        if (added_)
            CertDeleteCertificateFromStore(added_);  // also frees the context
        if (store_)
            CertCloseStore(store_, 0);
    }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    bool seen_by_readers() const { return in_root_store(der_); }

private:
    Bytes der_;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

const std::string connection_text =
    "Δεν ήταν δυνατή η σύνδεση με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.";

std::vector<std::string> version_from(const std::string& host)
{
    WorkerHarness h;
    h.worker.api_key.set(Secret("windows-test-key"));
    h.worker.api_host.set(host);
    h.run("getAPIVersion");
    return h.messages();
}

class WindowsHttps : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(service_setting("CA_SERVICE_PORT").empty()) << "no CA service named in CA_SERVICE_PORT";
        root = service_root();
        ASSERT_TRUE(root);
    }
    X509Ptr root;
};

}

TEST_F(WindowsHttps, ServerCheckedAgainstTheWindowsStore)
{
    const std::vector<std::string> refused{"apiVersionFail", "Σφάλμα στη σύνδεση με το API", connection_text};
    if (!in_root_store(test_pki::der_of(root.get()))) {
        EXPECT_EQ(version_from(service_host("CA_SERVICE_PORT")), refused) << "trusted before the root was added";
    }
    TrustedRoot trusted(root.get());
    if (!trusted.seen_by_readers())
        GTEST_SKIP() << "this system's ROOT store takes no added certificate (wine's is the host's)";
    std::vector<std::string> version = version_from(service_host("CA_SERVICE_PORT"));
    ASSERT_EQ(version.size(), 3u);
    EXPECT_EQ(version[0], "apiVersion");
    EXPECT_EQ(version[1], "1.4.2");
    EXPECT_EQ(version_from(service_host("CA_SERVICE_WRONG_HOST_PORT")), refused);
    EXPECT_EQ(version_from(service_host("CA_SERVICE_UNTRUSTED_PORT")), refused);
}

// The whole road on Windows: a key pair and request on the SoftHSM2 token, the
// certificate issued by the service over HTTPS, and stored on the token.
TEST_F(WindowsHttps, CertificateIssuedByTheServiceAndImportedOnTheToken)
{
    TrustedRoot trusted(root.get());
    if (!trusted.seen_by_readers())
        GTEST_SKIP() << "this system's ROOT store takes no added certificate (wine's is the host's)";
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
