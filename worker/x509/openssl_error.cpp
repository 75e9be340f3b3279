/*
 * Appends the oldest queued OpenSSL reason, cut to fit 256 bytes, and then empties the queue.
 */
#include "worker/x509/openssl_error.h"

#include <openssl/err.h>

std::string openssl_failure(std::string_view what)
{
    std::string text(what);
    if (unsigned long code = ERR_peek_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text.append(": ").append(reason);
    }
    ERR_clear_error();
    return text;
}
