#include "worker/net/certificate_cause.h"

#include <openssl/x509_vfy.h>

CertificateCause certificate_cause(long verify_result)
{
    switch (verify_result) {
    // libcurl checks the host name after the handshake; failing there, it leaves the
    // result as it had set it before the handshake, "unspecified".
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return CertificateCause::wrong_name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CertificateCause::untrusted_root;
    case X509_V_ERR_CERT_REVOKED:
        return CertificateCause::revoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CertificateCause::expired;
    case X509_V_ERR_CERT_REJECTED:
        return CertificateCause::distrusted;
    default:
        return CertificateCause::other;
    }
}
