#include "worker/net/openssl_configuration.h"

namespace openssl_configuration {

void settle()
{
    // The system's file (/etc/ssl/openssl.cnf) is its administrator's: OpenSSL reads
    // it at its first use, and the TLS policy is applied over it.
}

}
