#include "worker/pkcs11worker.h"

// Certificate import: not built yet.

void PKCS11Worker::import_certs() {}
void PKCS11Worker::find_key_of_cert() {}
std::optional<std::string> PKCS11Worker::extract_certs() { return std::string("not available"); }
std::optional<std::string> PKCS11Worker::import_cert() { return std::string("not available"); }
std::optional<std::string> PKCS11Worker::import_ca_cert() { return std::string("not available"); }
