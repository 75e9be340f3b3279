/*
 * Each add_ method copies its value into the template's own storage and appends a CK_ATTRIBUTE
 * pointing at that copy, returning the template so calls chain.
 */
#include "worker/pkcs11/attribute_template.h"

#include <cstring>

AttributeTemplate& AttributeTemplate::add_bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    const std::uint8_t byte = value ? CK_TRUE : CK_FALSE;
    // add_bytes copies the local byte, so no pointer to it outlives this call.
    return add_bytes(type, {&byte, 1});
}

AttributeTemplate& AttributeTemplate::add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    std::uint8_t bytes[sizeof(CK_ULONG)];
    std::memcpy(bytes, &value, sizeof value);
    // Where CK_ULONG is 8 bytes little-endian, 1 becomes 01 followed by seven zero bytes.
    return add_bytes(type, bytes);
}

AttributeTemplate& AttributeTemplate::add_bytes(CK_ATTRIBUTE_TYPE type,
                                                std::span<const std::uint8_t> value)
{
    std::vector<std::uint8_t>& stored = values_.emplace_back(value.begin(), value.end());
    CK_ATTRIBUTE attribute{};
    attribute.type = type;
    attribute.pValue = stored.empty() ? nullptr : stored.data();
    attribute.ulValueLen = static_cast<CK_ULONG>(stored.size());
    attributes_.push_back(attribute);
    return *this;
}

AttributeTemplate& AttributeTemplate::add_text(CK_ATTRIBUTE_TYPE type, std::string_view value)
{
    return add_bytes(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}
