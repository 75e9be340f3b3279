/*
 * Reads the ID bytes big-endian as one number, in decimal.
 */
#include "worker/key_pair/identity.h"

std::string key_label_of(std::span<const std::uint8_t, key_id_length> id)
{
    std::uint64_t value = 0;
    for (std::uint8_t byte : id)
        value = (value << 8) | byte;
    return std::to_string(value);
}
