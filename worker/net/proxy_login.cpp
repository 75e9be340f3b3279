#include "worker/net/proxy_login.h"

#include "worker/net/curl_library.h"

void use_proxy_login(CURL* handle, const ProxySettings& proxy)
{
    if (proxy.proxy.empty())
        return;
    // Passed apart from the URL, which libcurl quotes in its error texts.
    if (!proxy.username.empty() || !proxy.password.empty()) {
        curl_library()->easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.username.reveal().c_str());
        curl_library()->easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy.password.reveal().c_str());
        return;
    }
    log_in_as_current_user(handle);
}
