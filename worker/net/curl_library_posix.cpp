/*
 * Loads libcurl once, on the first call to either accessor. dlopen brings it into the global
 * scope, each function is looked up by name, and the library is initialised with the wiping
 * allocation functions. On any failure the table stays empty and error keeps the first reason; a
 * failed load is never retried.
 */
#include "worker/net/curl_library.h"

#include "worker/net/wiping_allocation.h"

#include <dlfcn.h>

#include <optional>

namespace {

struct Loaded {
    std::optional<CurlLibrary> table;
    std::string error;
};

template <typename Function>
bool resolve(Function& slot, const char* name, std::string& error)
{
    // Looked up in the global scope, into which the library was loaded, so that a
    // tool interposing libcurl's functions (the benchmarks do) sees these calls as it
    // would see calls to a linked libcurl.
    slot = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    // Only the first missing name is recorded.
    if (!slot && error.empty())
        error = std::string("libcurl lacks ") + name;
    return slot != nullptr;
}

Loaded load()
{
    Loaded loaded;
    // RTLD_NOW makes an unresolvable dependency fail here rather than at a later call.
    if (!dlopen(ORMELID_CURL_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) {
        const char* reason = dlerror();
        loaded.error = reason ? reason : "cannot load " ORMELID_CURL_LIBRARY;
        return loaded;
    }
    CurlLibrary t{};
    decltype(&::curl_global_init_mem) global_init = nullptr;
    std::string& e = loaded.error;
    // Bitwise & is used instead of &&, so every lookup runs even after one fails.
    bool all = resolve(global_init, "curl_global_init_mem", e) & resolve(t.easy_init, "curl_easy_init", e) &
               resolve(t.easy_setopt, "curl_easy_setopt", e) & resolve(t.easy_getinfo, "curl_easy_getinfo", e) &
               resolve(t.easy_reset, "curl_easy_reset", e) & resolve(t.easy_cleanup, "curl_easy_cleanup", e) &
               resolve(t.easy_strerror, "curl_easy_strerror", e) & resolve(t.multi_init, "curl_multi_init", e) &
               resolve(t.multi_add_handle, "curl_multi_add_handle", e) &
               resolve(t.multi_remove_handle, "curl_multi_remove_handle", e) &
               resolve(t.multi_perform, "curl_multi_perform", e) &
               resolve(t.multi_info_read, "curl_multi_info_read", e) & resolve(t.multi_poll, "curl_multi_poll", e) &
               resolve(t.multi_cleanup, "curl_multi_cleanup", e) & resolve(t.slist_append, "curl_slist_append", e) &
               resolve(t.slist_free_all, "curl_slist_free_all", e) & resolve(t.url, "curl_url", e) &
               resolve(t.url_set, "curl_url_set", e) & resolve(t.url_get, "curl_url_get", e) &
               resolve(t.url_cleanup, "curl_url_cleanup", e) & resolve(t.free, "curl_free", e);
    if (!all)
        return loaded;
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT, wiping_allocation::allocate, wiping_allocation::release,
                                    wiping_allocation::reallocate, wiping_allocation::duplicate,
                                    wiping_allocation::allocate_zeroed);
        code != CURLE_OK) {
        // easy_strerror is resolved at this point, because all lookups succeeded.
        loaded.error = t.easy_strerror(code);
        return loaded;
    }
    loaded.table = t;
    return loaded;
}

const Loaded& loaded()
{
    // Static local initialisation runs load exactly once, even when threads race on the first
    // call.
    static const Loaded instance = load();
    return instance;
}

}

const CurlLibrary* curl_library()
{
    return loaded().table ? &*loaded().table : nullptr;
}

const std::string& curl_load_error()
{
    return loaded().error;
}
