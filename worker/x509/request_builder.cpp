/*
 * Builds a PKCS#10 request in a fixed order. It picks the signature scheme from the key type and
 * curve, builds the subject, and normalises the key's encoding. It then assembles the request,
 * digests its to-be-signed encoding and hands only the digest to the signer. Finally it attaches
 * the algorithm and signature, decodes the finished DER and verifies it. The scheme chosen at the
 * start decides both the digest the signer receives and the algorithm written on the request, so
 * the two cannot disagree.
 */
#include "worker/x509/request_builder.h"

#include "worker/x509/curve_of_key.h"
#include "worker/x509/der_encoding.h"
#include "worker/base/hex_text.h"
#include "worker/x509/openssl_error.h"
#include "worker/x509/pem_text.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <array>

namespace {

Outcome<SignatureScheme> ec_signature_scheme(const EVP_PKEY* key)
{
    Outcome<int> curve = curve_nid_of(key);
    if (!curve)
        return Failure{curve.error()};
    int nid = *curve;
    // P-224 is paired with SHA-256 like P-256, the smallest digest offered. P-384 and P-521 each
    // take the digest whose size matches the curve.
    switch (nid) {
    case NID_secp224r1:
    case NID_X9_62_prime256v1:
        return SignatureScheme{DigestAlgorithm::sha256, NID_ecdsa_with_SHA256, false};
    case NID_secp384r1:
        return SignatureScheme{DigestAlgorithm::sha384, NID_ecdsa_with_SHA384, false};
    case NID_secp521r1:
        return SignatureScheme{DigestAlgorithm::sha512, NID_ecdsa_with_SHA512, false};
    default:
        return Failure{std::string("no signature algorithm for a key on the curve ") + OBJ_nid2sn(nid)};
    }
}

// Adds one single-valued RDN holding the text with the string type it needs.
bool add_name_entry(X509_NAME* name, int nid, const std::string& value)
{
    // "Key 01" stays a PrintableString, while a value containing @, _ or a non-ASCII byte becomes
    // a UTF8String.
    int type = printable_string(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // Position -1 appends, and set 0 starts a new RDN, so the entries keep the order in which they
    // are added.
    return X509_NAME_add_entry_by_NID(name, nid, type,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

Outcome<X509NamePtr> request_subject(const Bytes& key_id, const std::string& token_serial)
{
    X509NamePtr subject(X509_NAME_new());
    // Short-circuiting means an empty serial never reaches add_name_entry.
    if (!subject || !add_name_entry(subject.get(), NID_commonName, hex_text(key_id)) ||
        (!token_serial.empty() && !add_name_entry(subject.get(), NID_serialNumber, token_serial)))
        return Failure{openssl_failure("cannot build the request's subject")};
    return subject;
}

// The key as it goes into subjectPKInfo. An EC key is written with its named
// curve and an uncompressed point whatever encoding it was made with.
Outcome<EvpPkeyPtr> subject_info_key(const EVP_PKEY* public_key)
{
    // EVP_PKEY_dup only reads its argument; OpenSSL just does not declare it const.
    EvpPkeyPtr key(EVP_PKEY_dup(const_cast<EVP_PKEY*>(public_key)));
    if (!key)
        return Failure{openssl_failure("cannot copy the public key")};
    // Only the duplicate is changed, so the caller's key keeps its own encoding settings.
    if (EVP_PKEY_is_a(key.get(), "EC") &&
        (!EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                         OSSL_PKEY_EC_ENCODING_GROUP) ||
         !EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED)))
        return Failure{openssl_failure("cannot set the EC key's encoding")};
    return key;
}

Outcome<Bytes> digest_of(std::span<const std::uint8_t> data, DigestAlgorithm algorithm)
{
    // The buffer is sized for the largest digest OpenSSL knows, then cut to the length written,
    // for example 48 bytes for SHA-384.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest.data(), &length, digest_md(algorithm), nullptr))
        return Failure{openssl_failure(std::string("cannot compute the ") + digest_name(algorithm) +
                                       " digest")};
    digest.resize(length);
    return digest;
}

// Puts the algorithm and the signer's bytes on the request.
bool set_signature(X509_REQ* request, const SignatureScheme& scheme, const Bytes& signature)
{
    X509AlgorPtr algorithm(X509_ALGOR_new());
    Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
    // V_ASN1_NULL writes an explicit NULL parameter, while V_ASN1_UNDEF leaves the parameter field
    // out of the encoding.
    if (!algorithm || !bits ||
        !X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(scheme.signature_nid),
                         scheme.null_parameter ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) ||
        !X509_REQ_set1_signature_algo(request, algorithm.get()) ||
        !ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(signature.data()),
                             static_cast<int>(signature.size())))
        return false;
    // Whole octets: without the explicit count of unused bits the encoder would
    // treat trailing zero bytes of the signature as padding and drop them.
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // set0 hands the bit string to the request, hence the release. The algorithm went in through a
    // set1 call, so its own object is freed here with its pointer.
    X509_REQ_set0_signature(request, bits.release());
    return true;
}

}

// Bytes are tested one at a time against ASCII ranges, so any byte of a multi-byte UTF-8 character
// fails the test. Empty text counts as printable.
bool printable_string(std::string_view text)
{
    for (char c : text) {
        bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && std::string_view(" '()+,-./:=?").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

Outcome<SignatureScheme> signature_scheme(const EVP_PKEY* public_key)
{
    if (EVP_PKEY_is_a(public_key, "RSA"))
        return SignatureScheme{DigestAlgorithm::sha256, NID_sha256WithRSAEncryption, true};
    if (EVP_PKEY_is_a(public_key, "EC"))
        return ec_signature_scheme(public_key);
    // The type name can be null, so a fallback text is used.
    const char* type = EVP_PKEY_get0_type_name(public_key);
    return Failure{std::string("no signature algorithm for a key of type ") + (type ? type : "unknown")};
}

Outcome<X509ReqPtr> build_request(const EVP_PKEY* public_key, const Bytes& key_id,
                                  const std::string& token_serial, const RequestSigner& sign)
{
    // The scheme is chosen first, so an unsupported key fails before anything is built or the
    // signer is called.
    Outcome<SignatureScheme> scheme = signature_scheme(public_key);
    if (!scheme)
        return Failure{scheme.error()};
    Outcome<X509NamePtr> subject = request_subject(key_id, token_serial);
    if (!subject)
        return Failure{subject.error()};
    Outcome<EvpPkeyPtr> key = subject_info_key(public_key);
    if (!key)
        return Failure{key.error()};

    // A new request has an empty attribute set, which is encoded as A0 00.
    X509ReqPtr request(X509_REQ_new());
    if (!request || !X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) ||
        !X509_REQ_set_subject_name(request.get(), subject->get()) ||
        !X509_REQ_set_pubkey(request.get(), key->get()))
        return Failure{openssl_failure("cannot assemble the certificate request")};

    // i2d_re_X509_REQ_tbs re-encodes the to-be-signed part from the fields just set. The first
    // call, with null, only measures it; the second writes it into info.
    int length = i2d_re_X509_REQ_tbs(request.get(), nullptr);
    if (length <= 0)
        return Failure{openssl_failure("cannot encode the certificate request")};
    Bytes info(static_cast<std::size_t>(length));
    unsigned char* out = info.data();
    i2d_re_X509_REQ_tbs(request.get(), &out);

    // The digest is computed here, so the signer only ever sees 32, 48 or 64 bytes, depending on
    // scheme->digest.
    Outcome<Bytes> digest = digest_of(info, scheme->digest);
    if (!digest)
        return Failure{digest.error()};
    // The signer's bytes go onto the request unchanged, so they must already be in the form the
    // request carries.
    Outcome<Bytes> signature = sign(*digest, scheme->digest);
    if (!signature)
        return Failure{signature.error()};
    if (!set_signature(request.get(), *scheme, *signature))
        return Failure{openssl_failure("cannot set the request's signature")};
    // The check runs on the request read back from its encoding, so that it
    // covers the bytes handed on and not only the object they came from.
    Bytes der = request_der(request.get());
    const unsigned char* in = der.data();
    X509ReqPtr encoded(d2i_X509_REQ(nullptr, &in, static_cast<long>(der.size())));
    if (!encoded)
        return Failure{openssl_failure("cannot encode the certificate request")};
    // Only a result of 1 passes, and the check uses the key as written into the request.
    if (X509_REQ_verify(encoded.get(), key->get()) != 1)
        return Failure{openssl_failure("the signature of the certificate request does not verify")};
    return encoded;
}

Bytes request_der(const X509_REQ* request)
{
    return der_encoding(i2d_X509_REQ, request);
}

// An empty DER from request_der gives a PEM with only the header and the footer.
std::string request_pem(const X509_REQ* request)
{
    return pem_text("CERTIFICATE REQUEST", request_der(request));
}
