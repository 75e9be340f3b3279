#pragma once
// A PKCS#11 attribute template that owns the bytes its CK_ATTRIBUTE pointers point at,
// so no pointer can outlive its value. Values are stored in PKCS#11 form: CK_BBOOL as
// one byte, CK_ULONG in the platform's own width and byte order, byte arrays as they
// are, an empty array as a null pointer with length 0.

#include "worker/pkcs11/cryptoki.h"

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

class AttributeTemplate {
public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;

    AttributeTemplate& add_bool(CK_ATTRIBUTE_TYPE type, bool value);
    AttributeTemplate& add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    AttributeTemplate& add_bytes(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value);
    // The bytes of a text, without terminator.
    AttributeTemplate& add_text(CK_ATTRIBUTE_TYPE type, std::string_view value);

    // The attributes in the order they were added, for the module to read.
    CK_ATTRIBUTE_PTR data() { return attributes_.empty() ? nullptr : attributes_.data(); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(attributes_.size()); }

private:
    std::vector<CK_ATTRIBUTE> attributes_;
    // A deque never moves its elements when it grows, so the pointers stay valid; each
    // value has a heap buffer of its own, aligned for a module that reads a CK_ULONG
    // straight from it.
    std::deque<std::vector<std::uint8_t>> values_;
};
