/*
 * Turns raw key values from a token into OpenSSL public keys. The values are packed into
 * OSSL_PARAM arrays, and public_key_from imports them through an EVP_PKEY_CTX of the named type.
 * ec_point_of_attribute first reduces a CKA_EC_POINT value to the bare uncompressed point, the
 * form that ec_public_key takes.
 */
#include "worker/x509/public_key.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <string>

namespace {

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree<EVP_PKEY_CTX_free>>;
using ParamBuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSSLFree<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSSLFree<OSSL_PARAM_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSSLFree<ASN1_OCTET_STRING_free>>;

EvpPkeyPtr public_key_from(const char* type, const OSSL_PARAM* params)
{
    // This uses the default library context. The EVP_PKEY_PUBLIC_KEY selection imports only public
    // parts, so params needs no private value.
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) <= 0)
        return nullptr;
    return EvpPkeyPtr(key);
}

bool is_uncompressed_point(const EcCurve& curve, std::span<const std::uint8_t> point)
{
    // With 32-byte coordinates, as on P-256, the point must be exactly 65 bytes and start with 04.
    // A compressed point, which starts with 02 or 03, fails here.
    return point.size() == 1 + 2 * curve.coordinate_bytes && point[0] == 0x04;
}

}

EvpPkeyPtr rsa_public_key(std::span<const std::uint8_t> modulus, unsigned long exponent)
{
    if (modulus.empty())
        return nullptr;
    // The modulus is read as an unsigned big-endian number, so leading zero bytes do not change
    // it.
    BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BignumPtr e(BN_new());
    ParamBuilderPtr builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || !BN_set_word(e.get(), exponent) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params)
        return nullptr;
    return public_key_from("RSA", params.get());
}

EvpPkeyPtr ec_public_key(const EcCurve& curve, std::span<const std::uint8_t> point)
{
    // The copy gives the non-const, NUL-terminated buffer the param needs, and size 0 lets OpenSSL
    // take the length from the terminator. Both group and point must outlive params, which are
    // used only within this call.
    std::string group(curve.openssl_group);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    return public_key_from("EC", params);
}

std::optional<std::vector<std::uint8_t>> ec_point_of_attribute(const EcCurve& curve,
                                                              std::span<const std::uint8_t> value)
{
    // The two forms never have the same length: the DER wrapping adds a tag and a
    // length byte around a point shorter than 128 bytes.
    if (is_uncompressed_point(curve, value))
        return std::vector<std::uint8_t>(value.begin(), value.end());

    const unsigned char* cursor = value.data();
    OctetStringPtr wrapped(d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(value.size())));
    // Bytes after the OCTET STRING are refused. For P-256 the wrapped value is exactly 67 bytes: a
    // tag byte and a length byte before the 65-byte point.
    if (!wrapped || cursor != value.data() + value.size())
        return std::nullopt;
    std::span<const std::uint8_t> point(ASN1_STRING_get0_data(wrapped.get()),
                                        static_cast<std::size_t>(ASN1_STRING_length(wrapped.get())));
    if (!is_uncompressed_point(curve, point))
        return std::nullopt;
    return std::vector<std::uint8_t>(point.begin(), point.end());
}
