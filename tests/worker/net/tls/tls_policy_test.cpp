#include "openssl_server.h"

#include "fixtures/pki/test_pki.h"
#include "fixtures/test_support.h"
#include "worker/net/https_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using test_pki::make_name;

namespace {

void write_pem(const std::filesystem::path& path, const std::vector<const X509*>& certificates,
               const EVP_PKEY* key = nullptr)
{
    BioPtr out(BIO_new_file(path.c_str(), "w"));
    for (const X509* certificate : certificates)
        PEM_write_bio_X509(out.get(), certificate);
    if (key)
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
}

// Whether a plain OpenSSL client, configured only by this process's (permissive)
// OpenSSL configuration, completes a verified handshake with the server: the
// proof that the client under test refuses by a policy of its own.
bool handshake_with_defaults(int port, const std::filesystem::path& root)
{
    std::unique_ptr<SSL_CTX, OpenSSLFree<SSL_CTX_free>> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_file(context.get(), root.c_str());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool done = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::unique_ptr<SSL, OpenSSLFree<SSL_free>> ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
        done = SSL_connect(ssl.get()) == 1;
        if (done)
            SSL_shutdown(ssl.get());
    }
    close(fd);
    return done;
}

class TlsPolicy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        files = std::make_unique<TempDir>();
        const auto& dir = files->path();
        test_pki::IssueOptions ca_options;
        ca_options.ca = true;
        test_pki::Identity root = test_pki::issue(make_name({{"CN", "TLS Test Root"}}).get(), nullptr, ca_options,
                                                  test_pki::make_rsa_key(2048));
        write_pem(dir / "root.pem", {root.certificate.get()});

        test_pki::IssueOptions named;
        named.extensions = {{"subjectAltName", "DNS:localhost,IP:127.0.0.1"}};
        const auto leaf = [&](const char* stem, unsigned bits, const test_pki::IssueOptions& options) {
            test_pki::Identity server = test_pki::issue(make_name({{"CN", "localhost"}}).get(), &root, options,
                                                        test_pki::make_rsa_key(bits));
            write_pem(dir / stem, {server.certificate.get()}, server.key.get());
        };
        leaf("rsa2048.pem", 2048, named);
        leaf("rsa1024.pem", 1024, named);
        leaf("no-san.pem", 2048, {});

        // The 1024-bit MODP group of RFC 5114.
        const std::string command = "openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:dh_1024_160 -out '" +
                                    (dir / "dh1024.pem").string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { files.reset(); }

    static std::string file(const char* name) { return (files->path() / name).string(); }

    static inline std::unique_ptr<TempDir> files;
    EnvGuard trust{"SSL_CERT_FILE", file("root.pem")};
    EnvGuard proxy_upper{"HTTPS_PROXY", std::nullopt};
    EnvGuard proxy_lower{"https_proxy", std::nullopt};
};

struct ServerCase {
    const char* name;
    std::vector<std::string> arguments;
    // Part of the client's description of the failure; empty when it may vary.
    std::string description;
};

}

TEST_F(TlsPolicy, WeakServersAreTransportFailures)
{
    const std::string strong = file("rsa2048.pem");
    const ServerCase cases[] = {
        {"TLS 1.0", {"-cert", strong, "-tls1", "-cipher", "ALL:@SECLEVEL=0"}, ""},
        {"TLS 1.1", {"-cert", strong, "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, ""},
        {"RSA key exchange", {"-cert", strong, "-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, ""},
        {"CBC with SHA-1", {"-cert", strong, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, ""},
        {"1024-bit RSA key", {"-cert", file("rsa1024.pem"), "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"},
         "EE certificate key too weak"},
        {"1024-bit DH",
         {"-cert", strong, "-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-dhparam", file("dh1024.pem")},
         ""},
    };
    for (const ServerCase& c : cases) {
        OpenSslServer server(c.arguments, files->path() / "server.log");
        ASSERT_TRUE(handshake_with_defaults(server.port(), file("root.pem")))
            << c.name << ": this process's OpenSSL configuration should allow it";
        HttpsClient client;
        const HttpsResult result = client.get("https://localhost:" + std::to_string(server.port()) + "/");
        EXPECT_TRUE(result.transport_error) << c.name << " was accepted, status " << result.status;
        if (result.transport_error) {
            EXPECT_NE(result.transport_error->find(c.description), std::string::npos)
                << c.name << ": " << *result.transport_error;
        }
    }
}

TEST_F(TlsPolicy, LeafWithoutSubjectAltNameIsRefused)
{
    OpenSslServer server({"-cert", file("no-san.pem")}, files->path() / "server.log");
    HttpsClient client;
    // The common name is "localhost"; libcurl alone would accept it for that host.
    const HttpsResult result = client.get("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(result.transport_error) << "accepted, status " << result.status;
    EXPECT_EQ(*result.transport_error,
              "SSL certificate problem: the server's certificate names no host in subjectAltName");
}

TEST_F(TlsPolicy, StrongServersAreReached)
{
    const std::string strong = file("rsa2048.pem");
    const ServerCase cases[] = {
        {"TLS 1.2 with ECDHE and AES-GCM", {"-cert", strong, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, ""},
        {"TLS 1.2 with ECDHE and ChaCha20", {"-cert", strong, "-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, ""},
        {"TLS 1.3", {"-cert", strong, "-tls1_3"}, ""},
    };
    for (const ServerCase& c : cases) {
        OpenSslServer server(c.arguments, files->path() / "server.log");
        HttpsClient client;
        for (const char* host : {"localhost", "127.0.0.1"}) {
            const HttpsResult result = client.get("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/");
            EXPECT_FALSE(result.transport_error) << c.name << ", " << host << ": " << *result.transport_error;
            EXPECT_EQ(result.status, 200) << c.name << ", " << host;
        }
    }
}

TEST_F(TlsPolicy, NoKeyLogWhateverSslKeyLogFileSays)
{
    const std::filesystem::path key_log = std::getenv("SSLKEYLOGFILE");
    OpenSslServer server({"-cert", file("rsa2048.pem")}, files->path() / "server.log");
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    const auto logged = [&] { return std::filesystem::exists(key_log) ? std::filesystem::file_size(key_log) : 0; };

    // libcurl on its own writes the keys of a handshake there.
    CURL* plain = curl_easy_init();
    curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
    curl_easy_setopt(plain, CURLOPT_CAINFO, file("root.pem").c_str());
    curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    ASSERT_EQ(curl_easy_perform(plain), CURLE_OK);
    curl_easy_cleanup(plain);
    const auto before = logged();
    ASSERT_GT(before, 0u) << "libcurl wrote no key log, so this test shows nothing";

    HttpsClient client;
    const HttpsResult result = client.get(url);
    ASSERT_FALSE(result.transport_error) << *result.transport_error;
    EXPECT_EQ(logged(), before);
}
