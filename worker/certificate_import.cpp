#include "worker/pkcs11worker.h"

#include "worker/certificate_bundle.h"

// Certificate import: storing on the token is not here yet.

void PKCS11Worker::import_certs() {}
void PKCS11Worker::find_key_of_cert() {}

std::optional<std::string> PKCS11Worker::extract_certs()
{
    // Cleared first, so that neither ever holds a certificate of an earlier bundle.
    cert.reset();
    ca_cert.reset();
    Outcome<BundleCertificates> extracted = extract_bundle_certificates(certs);
    if (!extracted)
        return extracted.error();
    cert = std::move(extracted->cert);
    ca_cert = std::move(extracted->ca_cert);
    return std::nullopt;
}

std::optional<std::string> PKCS11Worker::import_cert() { return std::string("not available"); }
std::optional<std::string> PKCS11Worker::import_ca_cert() { return std::string("not available"); }
