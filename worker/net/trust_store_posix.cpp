#include "worker/net/trust_store.h"

#include "worker/net/curl_library.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace trust_store {
namespace {

// OpenSSL's default store is a file and a directory, each overridden by its
// environment variable (SSL_CERT_FILE, SSL_CERT_DIR) when set.
std::string location(const char* variable, const char* built_in)
{
    const char* value = std::getenv(variable);
    return value && *value ? value : built_in;
}

}

void use_system_roots(CURL* handle)
{
    const std::string file = location(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string dir = location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    // Both are set explicitly, so libcurl's own bundle path never replaces them. A
    // missing file is left out, as OpenSSL's own default loading leaves it out; a
    // missing directory is harmless (it is only searched by hash).
    std::error_code ignored;
    const char* cafile = std::filesystem::is_regular_file(file, ignored) ? file.c_str() : nullptr;
    const char* capath = dir.empty() ? nullptr : dir.c_str();
    curl_library()->easy_setopt(handle, CURLOPT_CAINFO, cafile);
    curl_library()->easy_setopt(handle, CURLOPT_CAPATH, capath);
    curl_library()->easy_setopt(handle, CURLOPT_PROXY_CAINFO, cafile);
    curl_library()->easy_setopt(handle, CURLOPT_PROXY_CAPATH, capath);
}

void verify_in_handshake(SSL_CTX*, ChainVerification&)
{
    // OpenSSL verifies, against the roots of use_system_roots.
}

}
