#include "worker/net/openssl_configuration.h"

#include <openssl/ssl.h>

namespace openssl_configuration {

void settle()
{
    // The first initialisation decides for the process: every later one, including
    // libcurl's and the implicit ones of OpenSSL's own functions, finds the
    // configuration settled and reads no file.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}
