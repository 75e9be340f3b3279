#include "worker/net/trust_store.h"

#include "worker/net/windows_chain.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

namespace trust_store {
namespace {

struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), StackFree>;

Bytes der_of(X509* certificate)
{
    const int size = i2d_X509(certificate, nullptr);
    Bytes der(static_cast<std::size_t>(std::max(size, 0)));
    unsigned char* out = der.data();
    if (size > 0)
        i2d_X509(certificate, &out);
    return der;
}

// The name that the client asked the server for (its SNI), or empty when it asked
// for an address.
std::string requested_host(X509_STORE_CTX* store)
{
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

// OpenSSL's own checks over the chain that Windows built, anchored at the root that
// Windows chose: the security level's key sizes and signature digests, the server's
// purpose, and the TLS policy's check of the server's certificate.
int verify_as_chosen(X509_STORE_CTX* store, const std::vector<Bytes>& chain)
{
    CertificateStack anchor(sk_X509_new_null());
    CertificateStack candidates(sk_X509_new_null());
    if (!anchor || !candidates)
        return 0;
    for (const Bytes& der : chain) {
        const unsigned char* in = der.data();
        X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
        if (!certificate || !sk_X509_push(candidates.get(), certificate)) {
            X509_free(certificate);
            return 0;
        }
    }
    X509* root = sk_X509_value(candidates.get(), sk_X509_num(candidates.get()) - 1);
    if (!root || !X509_up_ref(root))
        return 0;
    if (!sk_X509_push(anchor.get(), root)) {
        X509_free(root);
        return 0;
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    X509_STORE_CTX_set0_trusted_stack(store, anchor.get());
    X509_STORE_CTX_set0_untrusted(store, candidates.get());
    // Windows may anchor the chain at a certificate that is not self-signed.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(store), X509_V_FLAG_PARTIAL_CHAIN);
    const int verified = X509_verify_cert(store);
    X509_STORE_CTX_set0_untrusted(store, sent);
    return verified > 0 ? 1 : 0;
}

int verify_chain(X509_STORE_CTX* store, void* user)
{
    auto& record = *static_cast<ChainVerification*>(user);
    std::vector<Bytes> sent{der_of(X509_STORE_CTX_get0_cert(store))};
    const STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; others && i < sk_X509_num(others); ++i) {
        X509* certificate = sk_X509_value(others, i);
        if (certificate != X509_STORE_CTX_get0_cert(store))
            sent.push_back(der_of(certificate));
    }
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
        record.deadline - std::chrono::steady_clock::now());
    const ChainVerdict verdict =
        windows_chain_verdict(sent, requested_host(store), std::max(budget, std::chrono::milliseconds(1)));
    if (!verdict.trusted) {
        record.refusal = "Windows refused the server's certificate: " + verdict.reason;
        X509_STORE_CTX_set_error(store, static_cast<int>(verdict.verify_result));
        return 0;
    }
    if (verdict.revocation_unchecked)
        record.notes.push_back("The revocation of the server's certificates could not be checked "
                               "(no answer from where the certificates point); accepted without it");
    return verify_as_chosen(store, verdict.chain);
}

}

void use_system_roots(CURL*)
{
    // Windows' chain engine decides, inside the handshake (verify_in_handshake): OpenSSL
    // holds no roots of its own, not even a copy of the system's, which would be only
    // the part of the root program that this computer has fetched so far.
}

void verify_in_handshake(SSL_CTX* context, ChainVerification& record)
{
    // Replaces OpenSSL's verification of the peer's chain; verify_as_chosen hands
    // the chain back to it for its own checks.
    SSL_CTX_set_cert_verify_callback(context, &verify_chain, &record);
}

}
