#pragma once
// The elliptic curves on which key pairs are generated, by the names the wizard sends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct EcCurve {
    std::string_view name;           // "P-256"
    std::string_view openssl_group;  // OpenSSL's name of the group
    // The DER encoding of the named curve's object identifier, as CKA_EC_PARAMS holds it.
    std::span<const std::uint8_t> der_parameters;
    std::size_t coordinate_bytes;    // width of X and of Y
};

// The curve of that name, compared whole; null for any other name.
const EcCurve* ec_curve_by_name(std::string_view name);
