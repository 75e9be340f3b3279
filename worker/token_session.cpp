#include "worker/pkcs11worker.h"

// Token discovery, session and login: not built yet, so these answer nothing.

void PKCS11Worker::find_pkcs11_lib() {}
void PKCS11Worker::find_qscd() {}
void PKCS11Worker::open_session(const std::string&) {}
void PKCS11Worker::get_token_session() {}
void PKCS11Worker::login(Secret) {}
void PKCS11Worker::cleanup() {}
