#pragma once
// The PKCS#10 certificate request of a key pair on the token. The request is put
// together here with OpenSSL; only its digest goes out, to a signer that returns
// the finished signature (the token signer in the program, a software key in the
// tests). The request handed on has been checked against its own public key.

#include "worker/base/bytes.h"
#include "worker/x509/digest_algorithm.h"
#include "worker/x509/openssl_ptr.h"
#include "worker/base/outcome.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <string_view>

// Signs a digest made with the algorithm. The answer is the signature as it goes
// into the request: PKCS#1 v1.5 for RSA, a DER Ecdsa-Sig-Value for EC keys.
using RequestSigner = std::function<Outcome<Bytes>(const Bytes& digest, DigestAlgorithm algorithm)>;

// How a request for a public key is signed.
struct SignatureScheme {
    DigestAlgorithm digest;
    int signature_nid;    // sha256WithRSAEncryption, ecdsa-with-SHA256, ...
    bool null_parameter;  // RSA algorithms carry a NULL parameter, ECDSA ones none
};

// RSA of any length: SHA-256 with RSA. EC on P-224 or P-256: ECDSA with SHA-256,
// P-384: with SHA-384, P-521: with SHA-512. Other key types and curves fail.
Outcome<SignatureScheme> signature_scheme(const EVP_PKEY* public_key);

// Whether every character is in the PrintableString set (letters, digits, blank
// and ' ( ) + , - . / : = ?); such values are PrintableStrings, others UTF8Strings.
bool printable_string(std::string_view text);

// The request for the public key: subject CN = the key ID in hex, then
// serialNumber = the token serial unless it is empty; no attributes. The signer is
// called exactly once, unless the key cannot be signed for at all.
Outcome<X509ReqPtr> build_request(const EVP_PKEY* public_key, const Bytes& key_id,
                                  const std::string& token_serial, const RequestSigner& sign);

// The DER encoding of a request and its PEM text (see pem_text.h).
Bytes request_der(const X509_REQ* request);
std::string request_pem(const X509_REQ* request);
