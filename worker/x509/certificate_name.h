#pragma once
// Names of the certificates in a bundle, compared the way the bundle is sorted
// into root, CA and end entity: by the text of nine attribute types (country,
// state or province, locality, street address, postal code, organization,
// organizational unit, common name, serial number), case-sensitively and whatever
// their ASN.1 string type. Each type's values count in order; of common name and
// serial number only the last one. Other attribute types and the order of RDNs of
// different types play no part.

#include <openssl/x509.h>

bool names_equal(const X509_NAME* a, const X509_NAME* b);

// Subject equal to issuer in the sense above.
bool self_signed(const X509* certificate);
