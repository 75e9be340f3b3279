#pragma once
// The TLS that the client speaks, set on every new connection's context so that it
// holds whatever the system's OpenSSL configuration allows:
// - TLS 1.2 at the least; under TLS 1.2 only ECDHE key exchange with AEAD ciphers,
//   TLS 1.3 with its standard suites;
// - OpenSSL security level 2 (RSA and DH keys of 2048 bits at the least);
// - no renegotiation;
// - the server's certificate must name its host in subjectAltName, so that the
//   host name check never falls back to the common name;
// - no key log, whatever SSLKEYLOGFILE says: the traffic carries the API key and
//   enrollment codes.

#include <openssl/ssl.h>

#include <string>

namespace tls_policy {

// False when OpenSSL refused a setting.
bool apply(SSL_CTX* context);

// The verification result with which a leaf without subjectAltName is refused.
inline constexpr long no_subject_alt_name = X509_V_ERR_APPLICATION_VERIFICATION;
std::string describe_refusal(long verify_result);

}
