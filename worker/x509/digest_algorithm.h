#pragma once
// The digests a request can be signed over. The token only ever receives the
// digest, so the request builder and the token signer agree on it through this.

#include <openssl/evp.h>

#include <cstddef>

enum class DigestAlgorithm { sha256, sha384, sha512 };

// Length of the digest in bytes: 32, 48 or 64.
std::size_t digest_length(DigestAlgorithm algorithm);
const EVP_MD* digest_md(DigestAlgorithm algorithm);
// "SHA-256", "SHA-384" or "SHA-512", for log lines and error texts.
const char* digest_name(DigestAlgorithm algorithm);
