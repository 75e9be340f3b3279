/*
 * Produces signature-related encodings. digest_info puts a fixed DER header, chosen by algorithm,
 * in front of a digest. ecdsa_signature_der turns a raw ECDSA signature, r followed by s, into the
 * DER SEQUENCE of two INTEGERs.
 */
#include "worker/x509/signature_encoding.h"

#include "worker/x509/openssl_error.h"
#include "worker/x509/openssl_ptr.h"

#include <array>

namespace {

// SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING (digest follows) }
constexpr std::array<std::uint8_t, 19> sha256_prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 19> sha384_prefix{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<std::uint8_t, 19> sha512_prefix{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x03, 0x05, 0x00, 0x04, 0x40};

}

// Returns an empty span for a value outside the enum, in which case digest_info returns the digest
// alone.
std::span<const std::uint8_t> digest_info_prefix(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::sha256: return sha256_prefix;
    case DigestAlgorithm::sha384: return sha384_prefix;
    case DigestAlgorithm::sha512: return sha512_prefix;
    }
    return {};
}

// For SHA-256, the 19-byte prefix and a 32-byte digest give 51 bytes.
Bytes digest_info(DigestAlgorithm algorithm, std::span<const std::uint8_t> digest)
{
    std::span<const std::uint8_t> prefix = digest_info_prefix(algorithm);
    Bytes info;
    info.reserve(prefix.size() + digest.size());
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

Outcome<Bytes> ecdsa_signature_der(std::span<const std::uint8_t> raw)
{
    // A length that is zero or odd, such as 65, cannot be split evenly. A 64-byte P-256 signature
    // gives r and s of 32 bytes each.
    if (raw.empty() || raw.size() % 2 != 0)
        return Failure{"an ECDSA signature of " + std::to_string(raw.size()) +
                       " bytes cannot be split into r and s"};
    const int half = static_cast<int>(raw.size() / 2);
    // Each half is read as an unsigned big-endian number. Leading zeros vanish, and DER adds a 00
    // byte wherever the top bit is set.
    BignumPtr r(BN_bin2bn(raw.data(), half, nullptr));
    BignumPtr s(BN_bin2bn(raw.data() + half, half, nullptr));
    EcdsaSigPtr signature(ECDSA_SIG_new());
    // If set0 fails, r and s still own the numbers and free them.
    if (!r || !s || !signature || !ECDSA_SIG_set0(signature.get(), r.get(), s.get()))
        return Failure{openssl_failure("cannot build the ECDSA signature")};
    // The signature owns both numbers now.
    r.release();
    s.release();
    // Measuring first lets der be allocated at the exact length, which varies with the values of r
    // and s.
    int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0)
        return Failure{openssl_failure("cannot encode the ECDSA signature")};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(signature.get(), &out);
    return der;
}
