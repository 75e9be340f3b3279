#pragma once
// Failure texts for OpenSSL calls. OpenSSL leaves its reasons in a per-thread
// queue; they are taken out here so that a later, unrelated failure does not
// report stale reasons.

#include <string>
#include <string_view>

// "what: reason" with OpenSSL's first queued reason, or just "what" when the
// queue is empty. Clears the queue.
std::string openssl_failure(std::string_view what);
