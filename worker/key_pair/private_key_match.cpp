/*
 * Derives from a certificate's public key the one value a PKCS#11 private key object also carries,
 * so the private key can be searched for by it. RSA keys give their modulus. EC keys give their
 * point, decoded and re-encoded uncompressed, then wrapped in a DER OCTET STRING. Each step gives
 * nothing on any OpenSSL failure, and the public entry then clears OpenSSL's error queue.
 */
#include "worker/key_pair/private_key_match.h"

#include "worker/x509/openssl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

namespace {

using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSSLFree<OSSL_PARAM_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OpenSSLFree<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OpenSSLFree<EC_POINT_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSSLFree<ASN1_OCTET_STRING_free>>;

std::optional<Bytes> rsa_modulus(const EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n))
        return std::nullopt;
    // The parameter call allocates the number; owning it straight away frees it on every return
    // below.
    BignumPtr modulus(n);
    const int size = BN_num_bytes(modulus.get());
    if (size <= 0)
        return std::nullopt;
    std::optional<Bytes> bytes(std::in_place, static_cast<std::size_t>(size));
    // BN_bn2bin writes exactly BN_num_bytes bytes, big-endian with no leading zeros, so the buffer
    // is filled.
    BN_bn2bin(modulus.get(), bytes->data());
    return bytes;
}

// The point in the certificate may be compressed; the group, named or given by its
// parameters, turns it into the uncompressed form with both coordinates padded.
std::optional<Bytes> uncompressed_point(const EVP_PKEY* key)
{
    OSSL_PARAM* exported = nullptr;
    // The exported parameters carry both the encoded point and the group, by name or by explicit
    // parameters.
    if (EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &exported) <= 0)
        return std::nullopt;
    ParamsPtr params(exported);
    const OSSL_PARAM* encoded = OSSL_PARAM_locate_const(params.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const void* octets = nullptr;
    std::size_t length = 0;
    if (!encoded || !OSSL_PARAM_get_octet_string_ptr(encoded, &octets, &length))
        return std::nullopt;

    EcGroupPtr group(EC_GROUP_new_from_params(params.get(), nullptr, nullptr));
    EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
    if (!point ||
        !EC_POINT_oct2point(group.get(), point.get(), static_cast<const unsigned char*>(octets), length, nullptr))
        return std::nullopt;
    // The first call, with no buffer, only measures: an uncompressed P-256 point is 1 + 2 × 32 =
    // 65 bytes; the second call must fill exactly that many.
    Bytes bytes(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    if (bytes.empty() ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, bytes.data(), bytes.size(),
                           nullptr) != bytes.size())
        return std::nullopt;
    return bytes;
}

std::optional<Bytes> der_octet_string(const Bytes& content)
{
    OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || !ASN1_OCTET_STRING_set(octets.get(), content.data(), static_cast<int>(content.size())))
        return std::nullopt;
    // With no output pointer i2d only measures: a 65-byte point gives 67 bytes of DER, tag and
    // short length first.
    int length = i2d_ASN1_OCTET_STRING(octets.get(), nullptr);
    if (length <= 0)
        return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    // A separate pointer is passed because i2d moves it past the bytes it writes.
    i2d_ASN1_OCTET_STRING(octets.get(), &out);
    return der;
}

std::optional<PrivateKeyMatch> match_of(const EVP_PKEY* key)
{
    if (!key)
        return std::nullopt;
    if (EVP_PKEY_is_a(key, "RSA")) {
        std::optional<Bytes> modulus = rsa_modulus(key);
        if (!modulus)
            return std::nullopt;
        return PrivateKeyMatch{"RSA", CKA_MODULUS, std::move(*modulus)};
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        std::optional<Bytes> point = uncompressed_point(key);
        std::optional<Bytes> wrapped = point ? der_octet_string(*point) : std::nullopt;
        if (!wrapped)
            return std::nullopt;
        return PrivateKeyMatch{"ECDSA", CKA_EC_POINT, std::move(*wrapped)};
    }
    return std::nullopt;
}

}

std::optional<PrivateKeyMatch> private_key_match(const EVP_PKEY* key)
{
    std::optional<PrivateKeyMatch> match = match_of(key);
    // A key that gave no value leaves OpenSSL's reasons behind; a later failure must
    // not report them as its own.
    if (!match)
        ERR_clear_error();
    return match;
}
