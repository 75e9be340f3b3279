#pragma once
// How the private key of a certificate is found on a token: by the one public value
// that a token keeps on the private key object as well, in the form PKCS#11 gives it.

#include "worker/base/bytes.h"
#include "worker/pkcs11/cryptoki.h"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

struct PrivateKeyMatch {
    std::string_view key_type;    // "RSA" or "ECDSA", as the log names it
    CK_ATTRIBUTE_TYPE attribute;  // CKA_MODULUS or CKA_EC_POINT
    Bytes value;
};

// RSA: the modulus, big-endian without leading zero bytes. Elliptic curve: the point
// uncompressed (04, X, Y, each as wide as the curve's coordinates) inside a DER
// OCTET STRING, also when the certificate carries it compressed. None for any other
// kind of key, and for a key OpenSSL could not decode.
std::optional<PrivateKeyMatch> private_key_match(const EVP_PKEY* key);
