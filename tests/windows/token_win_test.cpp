// The worker's token operations on Windows, against SoftHSM2's DLL loaded by LoadLibraryExW,
// its token folder in a Windows path: discovery, session and login, key generation, the
// request signed on the token, its file, and the certificate import.

#include "fixtures/pki/test_pki.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/base/hex_text.h"
#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/object_search.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <regex>

namespace {

// The Windows conventions of PKCS#11, which the vendor's module is built with: 32-bit
// CK_ULONG and structures packed to 1 byte, the function list included (its first
// pointer right after the 2-byte version).
static_assert(sizeof(CK_ULONG) == 4);
static_assert(sizeof(CK_ATTRIBUTE) == 4 + sizeof(void*) + 4);
static_assert(sizeof(CK_MECHANISM) == 4 + sizeof(void*) + 4);
static_assert(offsetof(CK_TOKEN_INFO, flags) == 32 + 32 + 16 + 16);
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2);

const std::vector<std::string> login_success{"loginSuccess"};

// A fresh SoftHSM2 token "win token", with the worker discovering it through the DLL.
struct WindowsToken {
    SoftHsmStore store;
    LogCapture log;
    WorkerHarness h{{softhsm_module}};

    WindowsToken() { store.init_token("win token", "1234"); }

    // The attributes of the one object of this class with the worker's key ID.
    AttributeValues read(CK_OBJECT_CLASS object_class, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
    {
        const ModuleContext& module = *h.worker.pkcs11;
        AttributeTemplate match;
        match.add_ulong(CKA_CLASS, object_class).add_bytes(CKA_ID, h.worker.key_id);
        std::vector<CK_OBJECT_HANDLE> handles;
        {
            ObjectSearch search(module, h.worker.session, match);
            CK_ULONG reported = 0;
            EXPECT_EQ(search.find(4, handles, reported), CKR_OK);
        }
        EXPECT_EQ(handles.size(), 1u);
        if (handles.size() != 1)
            return {CKR_OBJECT_HANDLE_INVALID, {}};
        return read_attributes(module, h.worker.session, handles[0], types);
    }
};

CK_ULONG ulong_of(const Bytes& value)
{
    EXPECT_EQ(value.size(), sizeof(CK_ULONG));
    CK_ULONG result = 0;
    std::memcpy(&result, value.data(), std::min(value.size(), sizeof result));
    return result;
}

}

TEST(WindowsToken, DiscoverySessionAndLoginThroughTheDll)
{
    WindowsToken token;
    std::vector<std::vector<std::string>> found = token.h.discover();
    // The token; SoftHSM2's free slot with its uninitialized token is passed over.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0][0], "win token");
    EXPECT_EQ(found[0][1], "SoftHSM project");
    EXPECT_EQ(found[0][2], "SoftHSM v2");
    EXPECT_TRUE(full_match(found[0][3], "[0-9a-f]{16}")) << found[0][3];

    token.h.run("openSession", {"0"});
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(token.h.worker.token_serial, found[0][3]);
    token.h.run("QSCDLogin", {"4321"});
    // The token now counts a wrong PIN, and says so ahead of the failure.
    std::vector<std::string> wrong_pin{"pinStatus", "countLow"};
    for (const std::string& part : token_refused("C_Login", "CKR_PIN_INCORRECT (0xA0)",
                                                 op_failed("3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!")))
        wrong_pin.push_back(part);
    EXPECT_EQ(token.h.messages(), wrong_pin);
    token.h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(token.h.messages(), login_success);

    std::string lib = softhsm_module;
    EXPECT_TRUE(std::regex_match(token.log.messages(), std::regex("(.|\n)*\nPassed over slot [0-9]+: the token is not initialized\n(.|\n)*")))
        << token.log.messages();
    const std::string log_lines = std::regex_replace(token.log.messages(),
                                                     std::regex("Passed over slot [0-9]+: the token is not initialized\n"), "");
    EXPECT_EQ(log_lines, "Trying PKCS#11 library " + lib + "\nFound token win token SoftHSM project SoftHSM v2 on slot "
                                        + std::to_string(token.h.worker.slot)
                                        + "\nUsing PKCS#11 library " + lib
                                        + "\nUsing token win token SoftHSM project SoftHSM v2 on slot "
                                        + std::to_string(token.h.worker.slot)
                                        + "\nAttempting to login\nLogin failed\npkcs11: 0xA0: CKR_PIN_INCORRECT\n"
                                          "Attempting to login\nSuccessfully logged in\n");
    token.h.run("restart");
    EXPECT_EQ(token.h.messages(), std::vector<std::string>{});
    EXPECT_TRUE(token.h.worker.pkcs11->released());
}

// The templates carry 4-byte CK_ULONG values and 1-byte booleans: the token must read
// back exactly what was asked for, each integer as 4 bytes.
TEST(WindowsToken, KeyPairsGeneratedWithWindowsSizedTemplates)
{
    WindowsToken token;
    ASSERT_EQ(token.h.open_token("win token"), login_success);

    token.h.run("keygen", {"RSA", "3072", "sew"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    ASSERT_EQ(token.h.worker.key_id.size(), 8u);
    AttributeValues pub = token.read(CKO_PUBLIC_KEY, {CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_VERIFY, CKA_ENCRYPT,
                                                      CKA_WRAP, CKA_TOKEN, CKA_LABEL});
    ASSERT_EQ(pub.rv, CKR_OK);
    EXPECT_EQ(ulong_of(pub.values[0]), CKK_RSA);
    EXPECT_EQ(ulong_of(pub.values[1]), 3072u);
    for (std::size_t i = 2; i <= 5; ++i)
        EXPECT_EQ(pub.values[i], Bytes{CK_TRUE}) << i;
    EXPECT_EQ(std::string(pub.values[6].begin(), pub.values[6].end()), token.h.worker.key_label);
    // The private key never leaves the token: sensitive, and not extractable.
    AttributeValues priv = token.read(CKO_PRIVATE_KEY, {CKA_KEY_TYPE, CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP,
                                                        CKA_PRIVATE, CKA_SENSITIVE, CKA_EXTRACTABLE});
    ASSERT_EQ(priv.rv, CKR_OK);
    EXPECT_EQ(ulong_of(priv.values[0]), CKK_RSA);
    for (std::size_t i = 1; i <= 5; ++i)
        EXPECT_EQ(priv.values[i], Bytes{CK_TRUE}) << i;
    EXPECT_EQ(priv.values[6], Bytes{CK_FALSE});

    token.h.run("keygen", {"ECDSA", "P-384", "s"});
    ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});
    AttributeValues ec = token.read(CKO_PRIVATE_KEY, {CKA_KEY_TYPE, CKA_SIGN, CKA_DECRYPT});
    ASSERT_EQ(ec.rv, CKR_OK);
    EXPECT_EQ(ulong_of(ec.values[0]), CKK_EC);
    EXPECT_EQ(ec.values[1], Bytes{CK_TRUE});
    EXPECT_EQ(ec.values[2], Bytes{CK_FALSE});
}

// The request is signed on the token, saved as serial\key ID, and the certificate issued
// for it is stored beside the key pair with its CA certificate.
TEST(WindowsToken, RequestSignedOnTheTokenSavedAndItsCertificateImported)
{
    for (auto [type, parameter] : {std::pair{"RSA", "2048"}, std::pair{"ECDSA", "P-256"}}) {
        SCOPED_TRACE(type);
        WindowsToken token;
        TempDir work;
        CwdGuard cwd(work.path());
        ASSERT_EQ(token.h.open_token("win token"), login_success);
        token.h.run("keygen", {type, parameter, "s"});
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"keysGenerated"});

        token.h.run("genCSR");
        ASSERT_EQ(token.h.messages(), std::vector<std::string>{"csrGenerated"});
        BioPtr pem(BIO_new_mem_buf(token.h.worker.pkcs10.data(), int(token.h.worker.pkcs10.size())));
        X509ReqPtr request(PEM_read_bio_X509_REQ(pem.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(request) << token.h.worker.pkcs10;
        EVP_PKEY* request_key = X509_REQ_get0_pubkey(request.get());
        EXPECT_EQ(X509_REQ_verify(request.get(), request_key), 1);
        EXPECT_EQ(EVP_PKEY_eq(request_key, token.h.worker.pubkey.get()), 1);

        token.h.run("saveCSR");
        EXPECT_EQ(token.h.messages(), std::vector<std::string>{"csrSaved"});
        std::filesystem::path saved = work.path() / token.h.worker.token_serial / hex_text(token.h.worker.key_id);
        EXPECT_EQ(read_file(saved), token.h.worker.pkcs10);

        // As the CA service answers: the certificate, its CA's and the root.
        test_pki::IssueOptions ca_options;
        ca_options.ca = true;
        test_pki::Identity root = test_pki::issue(test_pki::make_name({{"CN", "Windows Test Root"}}).get(), nullptr, ca_options);
        test_pki::Identity ca = test_pki::issue(test_pki::make_name({{"CN", "Windows Test CA"}}).get(), &root, ca_options);
        EVP_PKEY_up_ref(token.h.worker.pubkey.get());
        X509Ptr certificate = test_pki::issue(test_pki::make_name({{"CN", "Windows End Entity"}}).get(), &ca, {},
                                              EvpPkeyPtr(token.h.worker.pubkey.get()))
                                  .certificate;
        token.h.worker.certs =
            test_pki::signed_data_bundle({certificate.get(), ca.certificate.get(), root.certificate.get()});
        token.h.run("importCertificate");
        EXPECT_EQ(token.h.messages(), std::vector<std::string>{"certsImported"});
        AttributeValues stored = token.read(CKO_CERTIFICATE, {CKA_VALUE, CKA_LABEL});
        ASSERT_EQ(stored.rv, CKR_OK);
        EXPECT_EQ(stored.values[0], test_pki::der_of(certificate.get()));
        EXPECT_EQ(std::string(stored.values[1].begin(), stored.values[1].end()), token.h.worker.key_label);
    }
}
