#pragma once
// A run of octets: key IDs, DER encodings, digests, signatures.

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
