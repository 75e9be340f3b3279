#include "worker/pkcs11worker.h"

// The CA service and the legacy RA: not built yet.

void PKCS11Worker::get_api_version() {}
void PKCS11Worker::get_cert(const std::string&, Secret) {}
void PKCS11Worker::submit_csr(Secret) {}
