#include "worker/x509/certificate_bundle.h"

#include "worker/base/bytes.h"
#include "worker/x509/certificate_name.h"
#include "worker/x509/der_encoding.h"
#include "worker/x509/openssl_error.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <memory>
#include <optional>
#include <string>

// OpenSSL's own PKCS#7 decoder fails as a whole when anything inside is wrong, so
// it cannot tell a certificate that does not parse (a failure) from a SignedData
// body that does not decode (no certificates, no failure). The bundle is
// therefore decoded in two layers with templates of our own: the ContentInfo with
// its content kept as raw ANY, and the SignedData with each certificate kept as
// raw ANY and parsed as X.509 afterwards. OpenSSL's decoder takes BER as well as
// DER (indefinite lengths, constructed strings) on every layer.

namespace {

struct ContentInfo {
    ASN1_OBJECT* type;
    ASN1_TYPE* content;
};

ASN1_SEQUENCE(ContentInfo) = {
    ASN1_SIMPLE(ContentInfo, type, ASN1_OBJECT),
    ASN1_EXP_OPT(ContentInfo, content, ASN1_ANY, 0),
} ASN1_SEQUENCE_END(ContentInfo)

struct SignedDataBody {
    ASN1_INTEGER* version;
    STACK_OF(X509_ALGOR)* digest_algorithms;
    PKCS7* content_info;
    STACK_OF(ASN1_TYPE)* certificates;
    STACK_OF(X509_CRL)* crls;
    STACK_OF(PKCS7_SIGNER_INFO)* signer_infos;
};

ASN1_SEQUENCE(SignedDataBody) = {
    ASN1_SIMPLE(SignedDataBody, version, ASN1_INTEGER),
    ASN1_SET_OF(SignedDataBody, digest_algorithms, X509_ALGOR),
    ASN1_SIMPLE(SignedDataBody, content_info, PKCS7),
    ASN1_IMP_SEQUENCE_OF_OPT(SignedDataBody, certificates, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(SignedDataBody, crls, X509_CRL, 1),
    ASN1_SET_OF(SignedDataBody, signer_infos, PKCS7_SIGNER_INFO),
} ASN1_SEQUENCE_END(SignedDataBody)

// Owns a value decoded with one of the templates.
template <typename T, const ASN1_ITEM* (*Item)()>
struct ItemFree {
    void operator()(T* value) const { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(value), Item()); }
};
template <typename T, const ASN1_ITEM* (*Item)()>
using ItemPtr = std::unique_ptr<T, ItemFree<T, Item>>;

// Decodes one value from the start of the bytes; `consumed`, if given, learns
// how many bytes it took.
template <typename T, const ASN1_ITEM* (*Item)()>
ItemPtr<T, Item> decode(std::span<const std::uint8_t> der, std::size_t* consumed = nullptr)
{
    const unsigned char* p = der.data();
    ASN1_VALUE* value = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), Item());
    if (consumed)
        *consumed = static_cast<std::size_t>(p - der.data());
    return ItemPtr<T, Item>(reinterpret_cast<T*>(value));
}

// The encoding of a value kept as ANY, exactly as it stood in the bundle.
Bytes raw_encoding(const ASN1_TYPE* value)
{
    return der_encoding(i2d_ASN1_TYPE, value);
}

Outcome<X509Ptr> parse_certificate(const ASN1_TYPE* value, int position)
{
    Bytes der = raw_encoding(value);
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate || p != der.data() + der.size())
        return Failure{openssl_failure("certificate " + std::to_string(position) +
                                       " of the bundle cannot be parsed")};
    return certificate;
}

Outcome<std::vector<X509Ptr>> signed_data_certificates(const ASN1_TYPE* content)
{
    std::vector<X509Ptr> certificates;
    if (!content)
        return certificates;
    auto body = decode<SignedDataBody, SignedDataBody_it>(raw_encoding(content));
    if (!body) {
        // Not a failure: such a bundle merely carries no certificates.
        ERR_clear_error();
        return certificates;
    }
    for (int i = 0; i < sk_ASN1_TYPE_num(body->certificates); ++i) {
        Outcome<X509Ptr> certificate = parse_certificate(sk_ASN1_TYPE_value(body->certificates, i), i + 1);
        if (!certificate)
            return Failure{certificate.error()};
        certificates.push_back(std::move(*certificate));
    }
    return certificates;
}

// Content types that are decoded but carry no certificates.
template <typename T, const ASN1_ITEM* (*Item)()>
std::optional<std::string> decoding_fault(const ASN1_TYPE* content, const char* type)
{
    if (!decode<T, Item>(content ? raw_encoding(content) : Bytes{}))
        return openssl_failure(std::string("the bundle's ") + type + " cannot be decoded");
    return std::nullopt;
}

}

Outcome<std::vector<X509Ptr>> bundle_certificates(std::span<const std::uint8_t> bundle)
{
    if (bundle.empty())
        return Failure{"the certificate bundle is empty"};
    std::size_t consumed = 0;
    auto info = decode<ContentInfo, ContentInfo_it>(bundle, &consumed);
    if (!info)
        return Failure{openssl_failure("the certificate bundle is not a PKCS#7 ContentInfo")};
    if (consumed != bundle.size())
        return Failure{"the certificate bundle has " + std::to_string(bundle.size() - consumed) +
                       " bytes left over after its ContentInfo"};

    std::optional<std::string> fault;
    switch (OBJ_obj2nid(info->type)) {
    case NID_pkcs7_signed:
        return signed_data_certificates(info->content);
    case NID_pkcs7_enveloped:
        fault = decoding_fault<PKCS7_ENVELOPE, PKCS7_ENVELOPE_it>(info->content, "envelopedData");
        break;
    case NID_pkcs7_encrypted:
        fault = decoding_fault<PKCS7_ENCRYPT, PKCS7_ENCRYPT_it>(info->content, "encryptedData");
        break;
    default: {
        char type[80];
        OBJ_obj2txt(type, sizeof type, info->type, 0);
        return Failure{std::string("the certificate bundle's content type ") + type + " is not supported"};
    }
    }
    if (fault)
        return Failure{*fault};
    return std::vector<X509Ptr>{};
}

Outcome<BundleCertificates> extract_bundle_certificates(std::span<const std::uint8_t> bundle)
{
    Outcome<std::vector<X509Ptr>> certificates = bundle_certificates(bundle);
    if (!certificates)
        return Failure{certificates.error()};

    // Without a self-signed root, no certificate counts as issued by it: an issuer
    // name holding none of the compared attribute types must not match the root's
    // absent name.
    const X509_NAME* root_name = nullptr;
    for (const X509Ptr& certificate : *certificates)
        if (self_signed(certificate.get())) {
            root_name = X509_get_subject_name(certificate.get());
            break;
        }

    BundleCertificates sorted;
    for (X509Ptr& certificate : *certificates) {
        if (self_signed(certificate.get()))
            continue;
        const bool issued_by_root = root_name && names_equal(X509_get_issuer_name(certificate.get()), root_name);
        (issued_by_root ? sorted.ca_cert : sorted.cert) = std::move(certificate);
    }
    return sorted;
}
