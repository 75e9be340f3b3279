#pragma once
// Key IDs are shown (log lines, the request's common name, the request file's
// name) as lower-case hexadecimal, two digits per byte, leading zeros kept.

#include <cstdint>
#include <span>
#include <string>

std::string hex_text(std::span<const std::uint8_t> bytes);
