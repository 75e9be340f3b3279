#pragma once
// The certificate bundle as the CA service sends it: PKCS#7 bytes in base64, and
// that text in base64 once more.

#include <cstdint>
#include <string_view>
#include <vector>

// Standard alphabet with padding; carriage returns and line feeds are skipped. At a
// fault the bytes decoded before it are kept: a whole four-character group counts,
// a group cut short by the fault does not.
std::vector<std::uint8_t> base64_decode_prefix(std::string_view text);

// Both decodings, each keeping what it decoded before a fault.
std::vector<std::uint8_t> decode_bundle_text(std::string_view pkcs7_text);
