#pragma once
// The named curve of an elliptic-curve key, as OpenSSL's NID.

#include "worker/base/outcome.h"

#include <openssl/evp.h>

Outcome<int> curve_nid_of(const EVP_PKEY* key);
