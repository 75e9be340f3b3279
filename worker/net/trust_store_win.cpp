#include "worker/net/trust_store.h"

#include "worker/net/curl_library.h"

namespace trust_store {

void use_system_roots(CURL* handle)
{
    // The Windows certificate store, read by libcurl's OpenSSL backend.
    curl_library()->easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_library()->easy_setopt(handle, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}
