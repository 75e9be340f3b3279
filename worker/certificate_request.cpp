#include "worker/pkcs11worker.h"

// The certificate signing request: not built yet.

void PKCS11Worker::gen_pkcs10() {}
void PKCS11Worker::save_csr() {}
