// OpenSSL's configuration file, planted where the cross-built OpenSSL looks for it
// with a rule that switches TLS 1.2 and 1.3 off: the client must still speak them to
// the CA service. The file is written before anything in the process uses OpenSSL, as
// one left on the machine would be there before the program starts. Its compiled-in
// path names no drive, so it lies on the current drive: the test makes that C:, the
// drive of the test's own wine prefix.

#include "system_store.h"
#include "worker/net/https_client.h"
#include "worker/net/openssl_configuration.h"

#include <gtest/gtest.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

std::filesystem::path planted_file;

// Where OpenSSL reads its configuration, as its own lookup gives it (OPENSSL_CONF is
// unset). Asking allocates a string and starts nothing else.
std::filesystem::path configuration_path()
{
    std::unique_ptr<char, void (*)(char*)> path(CONF_get1_default_config_file(),
                                                [](char* p) { OPENSSL_free(p); });
    return path ? std::filesystem::path(path.get()) : std::filesystem::path();
}

void plant()
{
    _putenv("OPENSSL_CONF=");
    SetCurrentDirectoryW(L"C:\\");
    planted_file = configuration_path();
    std::filesystem::create_directories(planted_file.parent_path());
    std::ofstream(planted_file) << "openssl_conf = default_conf\n"
                                   "[default_conf]\n"
                                   "ssl_conf = ssl_sect\n"
                                   "[ssl_sect]\n"
                                   "system_default = system_default_sect\n"
                                   "[system_default_sect]\n"
                                   "MaxProtocol = TLSv1.1\n";
}

// Whether the planted file, when read, caps TLS at 1.1: the proof that the file
// would have mattered. Read only after the exchange, since reading it sets the TLS
// defaults of every later context in the process.
long planted_file_cap()
{
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    long cap = -1;
    if (OSSL_LIB_CTX_load_config(library, planted_file.string().c_str()) == 1) {
        SSL_CTX* context = SSL_CTX_new_ex(library, nullptr, TLS_client_method());
        if (context)
            cap = SSL_CTX_get_max_proto_version(context);
        SSL_CTX_free(context);
    }
    OSSL_LIB_CTX_free(library);
    return cap;
}

void expect_version_answer()
{
    windows_test::SystemStoreCertificate root(L"Root", windows_test::service_root_der());
    ASSERT_TRUE(root.seen(L"Root"));
    HttpsClient client;
    const HttpsResult result =
        client.get("https://" + windows_test::service_host("CA_SERVICE_PORT") + "/ca/v1/version?APIKey=k");
    EXPECT_FALSE(result.transport_error) << *result.transport_error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(planted_file_cap(), TLS1_1_VERSION) << "the planted file at " << planted_file << " caps nothing";
}

}

// libcurl is the first to use OpenSSL here: its own start reads no file.
TEST(OpenSslConfiguration, LibcurlReadsNoFile)
{
    expect_version_answer();
}

// In the program OpenSSL is used long before libcurl (the request's names go through
// OpenSSL's object table, whose first use reads the file unless that was settled).
TEST(OpenSslConfiguration, SettledAtStartNoLaterUseReadsTheFile)
{
    openssl_configuration::settle();
    ASSERT_NE(OBJ_txt2nid("commonName"), NID_undef);
    expect_version_answer();
}

int main(int argc, char** argv)
{
    plant();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove(planted_file, ignored);
    return status;
}
