/*
 * Gives each OpenSSL type a unique_ptr alias whose deleter calls that type's own free function, so
 * the objects are released on every return path.
 */
#pragma once
// OpenSSL objects owned by unique_ptr with their free functions.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

// The free function is a template argument. The deleter therefore holds no state, and one template
// serves every alias.
template <auto Free>
struct OpenSSLFree {
    // Templated on the pointee so that the call passes the exact pointer type the free function
    // expects.
    template <typename T>
    void operator()(T* p) const { Free(p); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree<X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree<EVP_PKEY_CTX_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLFree<X509_NAME_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, OpenSSLFree<X509_ALGOR_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSSLFree<ASN1_BIT_STRING_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSSLFree<ECDSA_SIG_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSSLFree<PKCS7_free>>;
