#pragma once
// Why the server's certificate was refused, in the few kinds a person can act on.
// Read from the verification result of the TLS handshake (OpenSSL's codes, which
// Windows' own verdicts are given as too), so that the kinds are the same everywhere.

enum class CertificateCause {
    none,
    untrusted_root,  // no chain to a root that this computer trusts
    revoked,         // a certificate of the chain is revoked
    expired,         // a certificate of the chain is out of its validity period
    wrong_name,      // the certificate names another host
    distrusted,      // a certificate of the chain is marked as not to be trusted
    other,
};

// `verify_result` is the handshake's verification result (CURLINFO_SSL_VERIFYRESULT).
// A refusal whose result is "ok" or "unspecified" came after the handshake, from the
// host name check.
CertificateCause certificate_cause(long verify_result);
