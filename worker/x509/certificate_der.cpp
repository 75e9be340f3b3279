/*
 * Encodes a certificate and its subject name as DER, failing with a text that names whichever
 * encoding came out empty.
 */
#include "worker/x509/certificate_der.h"

#include "worker/x509/der_encoding.h"
#include "worker/x509/openssl_error.h"

namespace {

template <typename Object, typename Encoder>
Outcome<Bytes> der_of(const Object* object, Encoder encode, const char* what)
{
    Bytes der = der_encoding(encode, object);
    // An empty encoding is taken as the encoder's failure.
    if (der.empty())
        return Failure{openssl_failure(what)};
    return der;
}

}

Outcome<CertificateDer> certificate_der(const X509* certificate)
{
    Outcome<Bytes> value = der_of(certificate, i2d_X509, "the certificate cannot be encoded");
    if (!value)
        return Failure{value.error()};
    Outcome<Bytes> subject =
        der_of(X509_get_subject_name(certificate), i2d_X509_NAME, "the certificate's subject cannot be encoded");
    if (!subject)
        return Failure{subject.error()};
    return CertificateDer{std::move(*value), std::move(*subject)};
}
