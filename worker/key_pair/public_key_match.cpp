/*
 * Builds, from the public key a request is made for, the attribute values a PKCS#11 module keeps
 * on the matching public key object, and adds them to a search template. RSA keys give modulus and
 * exponent. EC keys give the curve's OID in DER and the point both bare and DER-wrapped. Any value
 * OpenSSL cannot give fails the whole key with a reason; the caller picks which point form the
 * template carries.
 */
#include "worker/key_pair/public_key_match.h"

#include "worker/x509/curve_of_key.h"
#include "worker/x509/der_encoding.h"
#include "worker/x509/openssl_error.h"
#include "worker/x509/openssl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <array>
#include <memory>

namespace {

using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSSLFree<ASN1_OCTET_STRING_free>>;

// Minimal big-endian bytes of a number parameter of the key.
Outcome<Bytes> number_of(const EVP_PKEY* key, const char* parameter, int width = 0)
{
    BIGNUM* number = nullptr;
    if (!EVP_PKEY_get_bn_param(key, parameter, &number))
        return Failure{openssl_failure(std::string("the public key has no ") + parameter)};
    // The parameter call allocates the number; ownership is taken before anything can return.
    BignumPtr owned(number);
    // With a width the number is left-padded with zeros: an X coordinate of 31 significant bytes
    // on P-256 still takes 32.
    int length = width > 0 ? width : BN_num_bytes(number);
    Bytes bytes(static_cast<std::size_t>(length));
    // BN_bn2binpad returns -1 when the number needs more bytes than the width, which fails here.
    if (BN_bn2binpad(number, bytes.data(), length) != length)
        return Failure{openssl_failure(std::string("the public key's ") + parameter + " is too long")};
    return bytes;
}

Outcome<int> named_curve_of(const EVP_PKEY* key)
{
    Outcome<int> curve = curve_nid_of(key);
    if (!curve)
        return curve;
    int nid = *curve;
    // Only these four curves pass; any other fails with its short name in the reason.
    switch (nid) {
    case NID_secp224r1:
    case NID_X9_62_prime256v1:
    case NID_secp384r1:
    case NID_secp521r1:
        return nid;
    default:
        return Failure{std::string("a key on the curve ") + OBJ_nid2sn(nid) + " cannot be signed for"};
    }
}

Outcome<PublicKeyValues> rsa_values(const EVP_PKEY* key)
{
    Outcome<Bytes> modulus = number_of(key, OSSL_PKEY_PARAM_RSA_N);
    if (!modulus)
        return Failure{modulus.error()};
    Outcome<Bytes> exponent = number_of(key, OSSL_PKEY_PARAM_RSA_E);
    if (!exponent)
        return Failure{exponent.error()};
    PublicKeyValues values;
    values.type = TokenKeyType::rsa;
    values.modulus = std::move(*modulus);
    values.exponent = std::move(*exponent);
    return values;
}

Outcome<PublicKeyValues> ec_values(const EVP_PKEY* key)
{
    Outcome<int> curve = named_curve_of(key);
    if (!curve)
        return Failure{curve.error()};
    // Coordinate width in bytes from the key's bit size: P-521 gives (521 + 7) / 8 = 66, P-256
    // gives 32.
    const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
    Outcome<Bytes> x = number_of(key, OSSL_PKEY_PARAM_EC_PUB_X, width);
    if (!x)
        return Failure{x.error()};
    Outcome<Bytes> y = number_of(key, OSSL_PKEY_PARAM_EC_PUB_Y, width);
    if (!y)
        return Failure{y.error()};

    PublicKeyValues values;
    values.type = TokenKeyType::ec;
    values.ec_parameters = der_encoding(i2d_ASN1_OBJECT, OBJ_nid2obj(*curve));
    // 04 marks the uncompressed form, so a P-256 point is 1 + 32 + 32 = 65 bytes.
    values.ec_point.push_back(0x04);
    values.ec_point.insert(values.ec_point.end(), x->begin(), x->end());
    values.ec_point.insert(values.ec_point.end(), y->begin(), y->end());
    OctetStringPtr wrapped(ASN1_OCTET_STRING_new());
    // If the wrapper cannot be made or filled, ec_point_der stays empty and the check below fails
    // the key.
    if (wrapped && ASN1_OCTET_STRING_set(wrapped.get(), values.ec_point.data(),
                                         static_cast<int>(values.ec_point.size())))
        values.ec_point_der = der_encoding(i2d_ASN1_OCTET_STRING, wrapped.get());
    if (values.ec_parameters.empty() || values.ec_point_der.empty())
        return Failure{openssl_failure("cannot encode the EC key's values")};
    return values;
}

}

Outcome<PublicKeyValues> public_key_values(const EVP_PKEY* key)
{
    if (!key)
        return Failure{"there is no public key to sign for"};
    if (EVP_PKEY_is_a(key, "RSA"))
        return rsa_values(key);
    if (EVP_PKEY_is_a(key, "EC"))
        return ec_values(key);
    const char* type = EVP_PKEY_get0_type_name(key);
    return Failure{std::string("a key of type ") + (type ? type : "unknown") + " cannot be signed for"};
}

void add_public_key_match(AttributeTemplate& match, const PublicKeyValues& key, bool bare_point)
{
    match.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (key.type == TokenKeyType::rsa) {
        match.add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_bytes(CKA_MODULUS, key.modulus)
            .add_bytes(CKA_PUBLIC_EXPONENT, key.exponent);
        return;
    }
    match.add_ulong(CKA_KEY_TYPE, CKK_EC)
        .add_bytes(CKA_EC_PARAMS, key.ec_parameters)
        .add_bytes(CKA_EC_POINT, bare_point ? key.ec_point : key.ec_point_der);
}
