#pragma once
// A credential (PIN, API key, enrollment code): its bytes are wiped when the
// value is replaced or freed. It is never formatted into a log line.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) { wipe(value); }
    Secret(const Secret& other) : value_(other.value_) {}
    Secret(Secret&& other) noexcept : value_(other.value_) { other.clear(); }
    Secret& operator=(const Secret& other)
    {
        if (this != &other) {
            clear();
            value_ = other.value_;
        }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept
    {
        if (this != &other) {
            clear();
            value_ = other.value_;
            other.clear();
        }
        return *this;
    }
    ~Secret() { clear(); }

    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }
    bool operator==(const Secret& other) const { return value_ == other.value_; }

    void clear()
    {
        wipe(value_);
        value_.clear();
    }

    // Wipes the whole buffer of a plain string that held a credential.
    static void wipe(std::string& s)
    {
        if (s.capacity() > 0)
            OPENSSL_cleanse(s.data(), s.capacity());
    }

private:
    std::string value_;
};
