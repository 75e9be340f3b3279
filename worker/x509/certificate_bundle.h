#pragma once
// The certificate bundle that the CA service returns: a PKCS#7 ContentInfo, DER
// or BER, whose SignedData carries the issued certificate, the CA certificate
// that issued it and often the root. Signatures and signer infos are not looked
// at; only the certificates are taken out and sorted.

#include "worker/x509/openssl_ptr.h"
#include "worker/base/outcome.h"

#include <cstdint>
#include <span>
#include <vector>

// The certificates of the bundle in the order they are stored. A bundle that is
// empty, no ContentInfo, followed by further bytes, of a content type other than
// signedData, envelopedData and encryptedData, or holding a certificate that
// cannot be parsed is a failure. A SignedData whose body cannot be decoded, and an
// envelopedData or encryptedData content, give no certificates.
Outcome<std::vector<X509Ptr>> bundle_certificates(std::span<const std::uint8_t> bundle);

struct BundleCertificates {
    X509Ptr cert;     // the end-entity certificate, if one was found
    X509Ptr ca_cert;  // the certificate issued by the bundle's root, if one was found
};

// Sorts the bundle's certificates. The root is the first self-signed one; it is
// never returned itself. Every other certificate issued by the root is the CA
// certificate, any other the end-entity certificate; a later one of a kind
// replaces an earlier one. Without a root nothing counts as issued by it.
Outcome<BundleCertificates> extract_bundle_certificates(std::span<const std::uint8_t> bundle);
