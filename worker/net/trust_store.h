#pragma once
// The roots that a server's certificate must chain to: the operating system's
// trusted roots, never a bundle of libcurl's own.

#include <curl/curl.h>

namespace trust_store {

// Points the handle at the system's roots, for the server and for an HTTPS proxy.
void use_system_roots(CURL* handle);

}
