#pragma once
// The forms of a key pair's ID: the random bytes of CKA_ID and the CKA_LABEL made of
// them (the text form is hex_text).

#include <cstdint>
#include <span>
#include <string>

#include "worker/base/hex_text.h"

inline constexpr std::size_t key_id_length = 8;

// The ID bytes read as one unsigned big-endian integer, in decimal without leading
// zeros: "256" for 00 00 00 00 00 00 01 00.
std::string key_label_of(std::span<const std::uint8_t, key_id_length> id);
