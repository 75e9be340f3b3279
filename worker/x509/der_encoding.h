#pragma once
// The DER encoding of an OpenSSL object through its i2d function, e.g.
// der_encoding(i2d_X509, certificate). Empty when the object cannot be encoded.

#include "worker/base/bytes.h"

template <typename Encode, typename Object>
Bytes der_encoding(Encode encode, const Object* object)
{
    int length = encode(object, nullptr);
    if (length <= 0)
        return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (encode(object, &out) != length)
        return {};
    return der;
}
