#include "worker/pkcs11worker.h"

// Key pair generation: not built yet.

void PKCS11Worker::gen_keys(const std::string&, const std::string&, const std::string&) {}
