#include "worker/net/tls_policy.h"

#include <openssl/x509v3.h>

#include <memory>

namespace tls_policy {
namespace {

constexpr const char* tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
// OpenSSL's own choice for TLS 1.3, restated so that a configuration file cannot
// narrow or reorder it.
constexpr const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Whether the certificate names a host or an address in subjectAltName. Without
// such an entry libcurl would compare the host with the common name instead.
bool names_host_in_alt_name(X509* certificate)
{
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const int type = sk_GENERAL_NAME_value(names.get(), i)->type;
        if (type == GEN_DNS || type == GEN_IPADD)
            return true;
    }
    return false;
}

int verify_leaf(int verified, X509_STORE_CTX* store)
{
    if (!verified || X509_STORE_CTX_get_error_depth(store) != 0)
        return verified;
    if (names_host_in_alt_name(X509_STORE_CTX_get_current_cert(store)))
        return verified;
    X509_STORE_CTX_set_error(store, static_cast<int>(no_subject_alt_name));
    return 0;
}

}

bool apply(SSL_CTX* context)
{
    SSL_CTX_set_security_level(context, 2);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_keylog_callback(context, nullptr);
    // libcurl has chosen the verification mode already; only the callback is added.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &verify_leaf);
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1
        && SSL_CTX_set_cipher_list(context, tls12_ciphers) == 1
        && SSL_CTX_set_ciphersuites(context, tls13_suites) == 1;
}

std::string describe_refusal(long verify_result)
{
    if (verify_result == no_subject_alt_name)
        return "SSL certificate problem: the server's certificate names no host in subjectAltName";
    return {};
}

}
