#pragma once
// The two-call form of PKCS#11 for lists (slots, mechanisms): the count first, then the
// list into a buffer of that size. A list that grows between the two calls (a reader
// plugged in) makes the second answer CKR_BUFFER_TOO_SMALL; both are then asked again,
// a few times.

#include "worker/pkcs11/cryptoki.h"

#include <algorithm>
#include <vector>

// `ask(buffer, &count)` makes one call; `list` is set only on CKR_OK.
template <typename Item, typename Ask>
CK_RV read_list(Ask ask, std::vector<Item>& list)
{
    constexpr int attempts = 4;
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        CK_ULONG count = 0;
        rv = ask(static_cast<Item*>(nullptr), &count);
        if (rv != CKR_OK)
            return rv;
        // Room for at least one, so that the second call always passes a buffer.
        std::vector<Item> buffer(count > 0 ? count : 1);
        count = static_cast<CK_ULONG>(buffer.size());
        rv = ask(buffer.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        if (rv != CKR_OK)
            return rv;
        buffer.resize(std::min<std::size_t>(count, buffer.size()));
        list = std::move(buffer);
        return CKR_OK;
    }
    return rv;
}

// The same, in one call while the list fits in `room` items: for a list asked for again
// and again whose length seldom changes (the slots, at every look of the first page),
// where each call may cost the module a round of questions to its readers. Only a list
// that has outgrown the room takes the two calls.
template <typename Item, typename Ask>
CK_RV read_list(Ask ask, std::vector<Item>& list, std::size_t room)
{
    std::vector<Item> buffer(std::max<std::size_t>(room, 1));
    CK_ULONG count = static_cast<CK_ULONG>(buffer.size());
    CK_RV rv = ask(buffer.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL)
        return read_list(ask, list);
    if (rv != CKR_OK)
        return rv;
    buffer.resize(std::min<std::size_t>(count, buffer.size()));
    list = std::move(buffer);
    return CKR_OK;
}
