#pragma once
// Removing a key pair from the token: both of its objects, the private key first,
// with a log line naming the pair's key ID either way.

#include "worker/base/bytes.h"
#include "worker/pkcs11/cryptoki.h"

class ModuleContext;

// Destroys the pair whose objects are at hand; whether both went.
bool destroy_pair(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE public_key,
                  CK_OBJECT_HANDLE private_key, const Bytes& id);

// Destroys the private and the public key that carry this CKA_ID; whether neither
// is left. A pair that is already gone counts as destroyed.
bool destroy_pair_by_id(const ModuleContext& module, CK_SESSION_HANDLE session, const Bytes& id);
