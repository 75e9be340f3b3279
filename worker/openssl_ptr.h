/*
 * Each alias owns its object through a unique_ptr whose deleter passes the pointer to the OpenSSL
 * free function given as template argument; unique_ptr skips the call for a null pointer.
 */
#pragma once
// OpenSSL objects owned by unique_ptr with their free functions.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

template <auto Free>
struct OpenSSLFree {
    // One deleter serves any pointer type that the function takes.
    template <typename T>
    void operator()(T* p) const { Free(p); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree<X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
