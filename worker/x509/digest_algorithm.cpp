/*
 * Maps each DigestAlgorithm to its byte length, its OpenSSL digest and its display name through
 * three parallel switches. When the enum grows, all three need a new case together.
 */
#include "worker/x509/digest_algorithm.h"

std::size_t digest_length(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::sha256: return 32;
    case DigestAlgorithm::sha384: return 48;
    case DigestAlgorithm::sha512: return 64;
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer.
    return 0;
}

const EVP_MD* digest_md(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha384: return EVP_sha384();
    case DigestAlgorithm::sha512: return EVP_sha512();
    }
    return nullptr;
}

const char* digest_name(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::sha256: return "SHA-256";
    case DigestAlgorithm::sha384: return "SHA-384";
    case DigestAlgorithm::sha512: return "SHA-512";
    }
    return "unknown digest";
}
