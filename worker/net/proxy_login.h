#pragma once
// How the client logs in to an HTTPS proxy that asks it to. A proxy URL that carries
// a user gives its user name and password, sent by Basic, libcurl's default. Without
// a user the client logs in, where the system can, as the user logged on to it: on
// Windows by Negotiate or NTLM with the Windows session's own credentials (SSPI), as
// office proxies expect. Neither a credential nor a token ever reaches the log.

#include "worker/net/proxy_environment.h"

#include <curl/curl.h>

// Sets the handle's proxy login for the proxy chosen.
void use_proxy_login(CURL* handle, const ProxySettings& proxy);

// The login as the logged-on user, for a proxy URL without a user; nothing where the
// system has no such login.
void log_in_as_current_user(CURL* handle);
