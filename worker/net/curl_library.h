#pragma once
// libcurl, reached through a table of its functions. On POSIX systems the library is
// loaded when the first exchange needs it, not at program start: with it come some
// twenty libraries of its own (GnuTLS, Kerberos, LDAP, SSH, IDN, ...) whose loading
// would otherwise lie on the way to the first window, and whose memory a run that
// never talks to the CA service would carry for nothing. The load happens on the
// worker task, where every exchange runs.

#include <curl/curl.h>

#include <string>

struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_reset)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    // The handle is const in some releases' headers and not in others.
    decltype(&::curl_url_get) url_get;
    void (*url_cleanup)(CURLU*);
    void (*free)(void*);
};

// The table, the library loaded and globally initialised at the first call (safe
// from any thread). Null when the library cannot be loaded; `load_error` then says why.
const CurlLibrary* curl_library();
const std::string& curl_load_error();
