#pragma once
// Splits one fuzz input into the several values a target needs. Each piece is a
// length byte followed by that many bytes (shorter at the input's end), so that a
// mutation of one piece leaves the others where they were.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte()
    {
        if (rest_.empty())
            return 0;
        const std::uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }

    // A piece of at most 255 bytes.
    std::vector<std::uint8_t> piece() { return take(byte()); }
    // A piece of up to 255 * scale bytes: the length byte counts in units of `scale`.
    std::vector<std::uint8_t> long_piece(std::size_t scale) { return take(byte() * scale); }
    std::string text()
    {
        const std::vector<std::uint8_t> bytes = piece();
        return std::string(bytes.begin(), bytes.end());
    }
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::vector<std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, rest_.size());
        std::vector<std::uint8_t> bytes(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
        rest_ = rest_.subspan(count);
        return bytes;
    }

    std::span<const std::uint8_t> rest_;
};
