#pragma once
// The PKCS#11 modules that token signers work through, one entry per module path for
// the whole process. An entry, once made, stays until the process ends and its module
// is never finalized from here: the worker's own session lives on the same module
// instance, since a library is never unloaded and every load of a path reaches it.

#include "worker/pkcs11/module_context.h"
#include "worker/base/outcome.h"

#include <mutex>
#include <string>

namespace module_table {

// The one lock of the table. Besides guarding the entries it keeps a token signer's
// re-login and signature in always-authenticate mode apart from any other use of the
// table, since a C_Logout ends the login of every session of the module.
std::mutex& lock();

// The module of that path, loaded and initialized: the entry, or a new one made under
// the lock. An answer of CKR_CRYPTOKI_ALREADY_INITIALIZED counts as initialized: the
// worker has usually initialized the same instance for its session already.
// The context stays valid until the process ends.
Outcome<const ModuleContext*> module_for(const std::string& path);

}
