#pragma once
// Whether an issued certificate belongs beside the new key pair: a CA service that
// answers with a certificate for another key, or one its CA never signed, must not
// get it stored on the token under the new key's ID and label.

#include <openssl/types.h>

#include <optional>
#include <string>

// Why the certificate must not be stored, or nullopt when it certifies `key` and its
// signature verifies with the public key of `ca_certificate`.
std::optional<std::string> issued_certificate_problem(const X509* certificate, const X509* ca_certificate,
                                                      const EVP_PKEY* key);
