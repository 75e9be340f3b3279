#pragma once
// The forms of a key pair's ID: the random bytes of CKA_ID, their text form in lower-case
// hexadecimal, and the CKA_LABEL made of them.

#include <cstdint>
#include <span>
#include <string>

inline constexpr std::size_t key_id_length = 8;

// Two lower-case hexadecimal digits per byte, leading zeros kept.
std::string key_id_hex(std::span<const std::uint8_t> id);

// The ID bytes read as one unsigned big-endian integer, in decimal without leading
// zeros: "256" for 00 00 00 00 00 00 01 00.
std::string key_label_of(std::span<const std::uint8_t, key_id_length> id);
