#include "worker/net/http2_allocation.h"

// The Windows libcurl is built without nghttp2: no response ever comes over HTTP/2.
bool http2_sessions_wiped()
{
    return false;
}
