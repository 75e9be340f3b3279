#pragma once
// How a key pair's public key object is found on the token: by its class, key type
// and the key's own values, in the form the module stores them. The values come from
// the public key the request is made for, never from the token.

#include "worker/pkcs11/attribute_template.h"
#include "worker/base/bytes.h"
#include "worker/base/outcome.h"

#include <openssl/evp.h>

enum class TokenKeyType { rsa, ec };

struct PublicKeyValues {
    TokenKeyType type = TokenKeyType::rsa;
    // RSA: big-endian without leading zero bytes (65537 is 01 00 01).
    Bytes modulus;
    Bytes exponent;
    // EC: the DER of the named curve's OID, and the uncompressed point (04, X, Y with
    // each coordinate padded to the curve's width) bare and as a DER OCTET STRING.
    Bytes ec_parameters;
    Bytes ec_point;
    Bytes ec_point_der;
};

// The values of an RSA key, or of an EC key on P-224, P-256, P-384 or P-521; any
// other key fails.
Outcome<PublicKeyValues> public_key_values(const EVP_PKEY* key);

// Adds class, key type and values. The EC point goes in DER-wrapped, as PKCS#11 has
// it, or bare, as some modules store it.
void add_public_key_match(AttributeTemplate& match, const PublicKeyValues& key, bool bare_point = false);
