// libcurl drives HTTP/2 through nghttp2, which keeps the frames it sends (the issue's
// body with the API key and the enrollment code among them) in buffers of its own.
// libcurl creates the session with nghttp2's own memory functions, out of reach of
// the ones handed to curl_global_init_mem. So the program defines the constructors that
// libcurl calls, and the dynamic linker binds libcurl's calls to them (the executable
// exports them: see CMakeLists.txt): the session is made by nghttp2 itself as before,
// with the same callbacks and options, but on the wiping memory functions.

#include "worker/net/http2_allocation.h"
#include "worker/net/wiping_allocation.h"

#include <atomic>
#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

namespace {

void* allocate(size_t size, void*)
{
    return wiping_allocation::allocate(size);
}

void release(void* block, void*)
{
    wiping_allocation::release(block);
}

void* allocate_zeroed(size_t count, size_t size, void*)
{
    return wiping_allocation::allocate_zeroed(count, size);
}

void* reallocate(void* block, size_t size, void*)
{
    return wiping_allocation::reallocate(block, size);
}

nghttp2_mem wiping_memory{nullptr, allocate, release, allocate_zeroed, reallocate};

std::atomic<bool> session_made{false};

int new_session(nghttp2_session** session, const nghttp2_session_callbacks* callbacks, void* user_data,
                const nghttp2_option* option)
{
    // nghttp2 is loaded with libcurl, into the global scope; the program defines none
    // of its functions but the constructors below.
    using New3 = decltype(&nghttp2_session_client_new3);
    static const auto create = reinterpret_cast<New3>(dlsym(RTLD_DEFAULT, "nghttp2_session_client_new3"));
    if (!create)
        return NGHTTP2_ERR_NOMEM;
    session_made.store(true);
    return create(session, callbacks, user_data, option, &wiping_memory);
}

}

bool http2_sessions_wiped()
{
    return session_made.load();
}

// The constructor that libcurl builds of this Debian release call.
extern "C" __attribute__((visibility("default"))) int nghttp2_session_client_new2(
    nghttp2_session** session, const nghttp2_session_callbacks* callbacks, void* user_data,
    const nghttp2_option* option)
{
    return new_session(session, callbacks, user_data, option);
}

// The one that other libcurl builds call: the same, without options.
extern "C" __attribute__((visibility("default"))) int nghttp2_session_client_new(
    nghttp2_session** session, const nghttp2_session_callbacks* callbacks, void* user_data)
{
    return new_session(session, callbacks, user_data, nullptr);
}
