#pragma once
// The memory functions handed to libcurl at its global initialisation. Its buffers
// hold the API key, the enrollment code and the requests that carry them; whatever
// libcurl frees is wiped first, so no copy outlives the exchange in freed memory.
// nghttp2, which libcurl drives for HTTP/2, is handed the same functions
// (http2_allocation_posix.cpp).

#include <cstddef>

namespace wiping_allocation {

void* allocate(std::size_t size);
void release(void* block);
void* reallocate(void* block, std::size_t size);
char* duplicate(const char* text);
void* allocate_zeroed(std::size_t count, std::size_t size);

}
