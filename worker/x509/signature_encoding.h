#pragma once
// What goes to the token and what comes back, in the forms the request needs.
// A token's raw RSA mechanism (CKM_RSA_PKCS) signs whatever it is given, so the
// DigestInfo around the digest is ours to add; its ECDSA mechanism returns the
// bare r||s, which a certificate request must carry as a DER Ecdsa-Sig-Value.

#include "worker/base/bytes.h"
#include "worker/x509/digest_algorithm.h"
#include "worker/base/outcome.h"

#include <cstdint>
#include <span>

// The DER header of a DigestInfo for the algorithm (19 bytes for each of the
// three), which the digest itself completes.
std::span<const std::uint8_t> digest_info_prefix(DigestAlgorithm algorithm);

// The whole DigestInfo: the prefix followed by the digest (51 bytes for SHA-256).
Bytes digest_info(DigestAlgorithm algorithm, std::span<const std::uint8_t> digest);

// r||s, two big-endian halves of equal length, as the DER SEQUENCE of the two
// INTEGERs. An empty or odd-length input is refused.
Outcome<Bytes> ecdsa_signature_der(std::span<const std::uint8_t> raw);
