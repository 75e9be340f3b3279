#pragma once
// Public keys as OpenSSL objects, made from the values a token gives back.

#include "worker/x509/ec_curves.h"
#include "worker/x509/openssl_ptr.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// An RSA public key from its modulus (big-endian, unsigned) and public exponent;
// null when OpenSSL refuses them.
EvpPkeyPtr rsa_public_key(std::span<const std::uint8_t> modulus, unsigned long exponent);

// An elliptic-curve public key from its uncompressed point (04, X, Y); null when the
// point is not on the curve.
EvpPkeyPtr ec_public_key(const EcCurve& curve, std::span<const std::uint8_t> point);

// The uncompressed point held in a CKA_EC_POINT value: a DER OCTET STRING around the
// point, or, as some modules answer, the bare point. Either way the point must be
// 04 followed by X and Y exactly as wide as the curve's coordinates.
std::optional<std::vector<std::uint8_t>> ec_point_of_attribute(const EcCurve& curve,
                                                              std::span<const std::uint8_t> value);
