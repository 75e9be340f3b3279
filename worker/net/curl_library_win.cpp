#include "worker/net/curl_library.h"

#include "worker/net/wiping_allocation.h"

// On Windows libcurl is a static library linked into the program, over the program's
// own OpenSSL, and built to read no OpenSSL configuration file; the table holds its
// functions.

namespace {

CurlLibrary make_table()
{
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_allocation::allocate, wiping_allocation::release,
                         wiping_allocation::reallocate, wiping_allocation::duplicate,
                         wiping_allocation::allocate_zeroed);
    return CurlLibrary{
        &curl_easy_init,        &curl_easy_setopt,         &curl_easy_getinfo,  &curl_easy_reset,
        &curl_easy_cleanup,     &curl_easy_strerror,       &curl_multi_init,    &curl_multi_add_handle,
        &curl_multi_remove_handle, &curl_multi_perform,    &curl_multi_info_read, &curl_multi_poll,
        &curl_multi_cleanup,    &curl_slist_append,        &curl_slist_free_all, &curl_url,
        &curl_url_set,          &curl_url_get,             &curl_url_cleanup,   &curl_free,
    };
}

}

const CurlLibrary* curl_library()
{
    static const CurlLibrary table = make_table();
    return &table;
}

const std::string& curl_load_error()
{
    static const std::string none;
    return none;
}
