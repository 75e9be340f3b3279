#pragma once
// The roots that a server's certificate must chain to: the operating system's
// trusted roots, never a bundle of libcurl's own. Where the system has a verifier of
// its own (Windows' chain engine), that verifier decides on the server's chain, inside
// the TLS handshake; elsewhere OpenSSL verifies against the system's roots.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

namespace trust_store {

// What the system's verification of the chains of one exchange leaves behind.
struct ChainVerification {
    // Online look-ups (an intermediate named by the certificate, revocation) end by
    // then: the handshake's own limit.
    std::chrono::steady_clock::time_point deadline;
    // Lines for the log, such as revocation that could not be checked.
    std::vector<std::string> notes;
    // The system's reason for its refusal, when it refused, for the log.
    std::string refusal;
};

// Points the handle at the system's roots, for the server and for an HTTPS proxy.
void use_system_roots(CURL* handle);

// Hands the verification of the peer's chain on a new connection's TLS context to
// the system's verifier, where there is one; `record` must outlive the handshake.
// The TLS policy's own checks (tls_policy.h) still apply to the chain.
void verify_in_handshake(SSL_CTX* context, ChainVerification& record);

}
