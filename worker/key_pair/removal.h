#pragma once
// Removing a key pair from the token: both of its objects, the private key first.

#include "worker/base/bytes.h"
#include "worker/pkcs11/cryptoki.h"

#include <optional>
#include <string>

class ModuleContext;

// Destroys the pair whose objects are at hand; why not both went, if they did not.
std::optional<std::string> destroy_pair(const ModuleContext& module, CK_SESSION_HANDLE session,
                                        CK_OBJECT_HANDLE public_key, CK_OBJECT_HANDLE private_key);

// Destroys the private and the public key that carry this CKA_ID; why either is
// left, if one is. A pair that is already gone counts as destroyed.
std::optional<std::string> destroy_pair_by_id(const ModuleContext& module, CK_SESSION_HANDLE session,
                                              const Bytes& id);
