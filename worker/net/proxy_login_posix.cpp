#include "worker/net/proxy_login.h"

void log_in_as_current_user(CURL*)
{
    // No login of the session's user is offered: a proxy that asks for one refuses
    // the tunnel, and the exchange fails as the proxy's refusal.
}
