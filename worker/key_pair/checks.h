#pragma once
// What the worker asks of a token around a key pair generation: before it, whether the
// token offers the mechanisms and the key size at all; after it, whether the private key
// can never leave the token, and whether the pair holds only the capabilities the user
// chose.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <optional>
#include <string>

// The capabilities chosen for a pair: the letters "s", "e" and "w".
struct Capabilities {
    bool sign = false;
    bool encrypt = false;
    bool wrap = false;
};

// Each letter counts wherever it stands; any other character is ignored.
Capabilities capabilities_of(const std::string& letters);

// A key the token cannot make: a sentence for the log, and one in Greek for the user.
struct UnsupportedKey {
    std::string reason;
    std::string text;
};

// The key-pair mechanism and the signing mechanism the request will be signed with,
// for a key of `key_size` bits (the modulus, or the curve's field). Tells nothing when
// the token does not answer these questions: the generation is then simply tried.
// `key_name` names the key for the user ("RSA των 4096 bits").
std::optional<UnsupportedKey> unsupported_key(const ModuleContext& module, CK_SLOT_ID slot,
                                              CK_MECHANISM_TYPE generation, CK_MECHANISM_TYPE signing,
                                              CK_ULONG key_size, const std::string& key_name);

// Why the new private key could leave the token (not sensitive, extractable, or once
// either), for the log; nothing when it cannot.
std::optional<std::string> exposed_private_key(const ModuleContext& module, CK_SESSION_HANDLE session,
                                               CK_OBJECT_HANDLE private_key);

// A capability the token kept against the user's choice: the attribute for the log,
// and the capability's name as the advanced options show it.
struct KeptCapability {
    std::string reason;
    std::string capability;
};

// Withdraws from both keys every capability the user did not choose (signing stays on
// the private key, which signs its own request first) and checks that none is left.
std::optional<KeptCapability> withdraw_unchosen(const ModuleContext& module, CK_SESSION_HANDLE session,
                                                CK_OBJECT_HANDLE public_key, CK_OBJECT_HANDLE private_key,
                                                Capabilities chosen);
