#pragma once
// The DER forms of a parsed certificate that a token's certificate object holds.

#include "worker/base/bytes.h"
#include "worker/base/outcome.h"

#include <openssl/x509.h>

struct CertificateDer {
    Bytes value;    // the whole certificate
    // The subject name exactly as the certificate encodes it: OpenSSL keeps the
    // encoding it parsed, so a name in an unusual string type or order is stored as
    // the issuer wrote it, and a search by it finds what other software stored.
    Bytes subject;
};

Outcome<CertificateDer> certificate_der(const X509* certificate);
