/*
 * Allocation functions that wipe a block with OPENSSL_cleanse before freeing it, sizing the wipe
 * by what the platform reports for the block. Every path here that frees a block, reallocate's
 * included, goes through release.
 */
#include "worker/net/wiping_allocation.h"

#include "worker/platform/platform.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace wiping_allocation {

void* allocate(std::size_t size)
{
    return std::malloc(size);
}

void release(void* block)
{
    if (!block)
        return;
    OPENSSL_cleanse(block, platform::allocation_size(block));
    std::free(block);
}

void* reallocate(void* block, std::size_t size)
{
    if (!block)
        return std::malloc(size);
    // Size zero frees the block and returns null, as realloc may.
    if (size == 0) {
        release(block);
        return nullptr;
    }
    // Never in place: a block that the C library moved would be left unwiped.
    const std::size_t old_size = platform::allocation_size(block);
    void* moved = std::malloc(size);
    // On failure the old block is left as it was, as realloc leaves it.
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    release(block);
    return moved;
}

char* duplicate(const char* text)
{
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void* allocate_zeroed(std::size_t count, std::size_t size)
{
    return std::calloc(count, size);
}

}
