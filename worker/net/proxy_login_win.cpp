#include "worker/net/proxy_login.h"

#include "worker/net/curl_library.h"

void log_in_as_current_user(CURL* handle)
{
    // An empty user name and password make libcurl's SSPI take the credentials of the
    // logged-on Windows user; Negotiate falls back to NTLM where Kerberos cannot serve.
    // Offered only when the proxy asks (its 407 names the schemes it takes).
    curl_library()->easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    curl_library()->easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
}
