/*
 * Checks an issued certificate in a fixed order: first that its public key equals the new key,
 * then that the CA certificate's key verifies its signature. It returns the first problem found as
 * text.
 */
#include "worker/x509/issued_certificate.h"

#include "worker/x509/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

std::optional<std::string> issued_certificate_problem(const X509* certificate, const X509* ca_certificate,
                                                      const EVP_PKEY* key)
{
    if (!key)
        return std::string("there is no new key pair for the certificate");
    // get0 returns the certificate's own key object, not a new reference, so nothing is freed
    // here.
    const EVP_PKEY* certified = X509_get0_pubkey(certificate);
    // Keys of different types, or of one that cannot be compared, are not equal either.
    if (!certified || EVP_PKEY_eq(certified, key) != 1) {
        ERR_clear_error();
        return std::string("the end-entity certificate is for another public key than the new key pair's");
    }
    EVP_PKEY* ca_key = X509_get0_pubkey(ca_certificate);
    if (!ca_key)
        return openssl_failure("the CA certificate's public key cannot be read");
    if (X509_verify(const_cast<X509*>(certificate), ca_key) != 1) {
        // Results 0 and -1 both mean rejection. The queued reasons are discarded because the
        // returned text does not use them.
        ERR_clear_error();
        return std::string("the end-entity certificate's signature does not verify with the CA certificate's key");
    }
    return std::nullopt;
}
