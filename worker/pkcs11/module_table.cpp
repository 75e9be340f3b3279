/*
 * Holds one process-wide map from module path to a loaded, initialized ModuleContext. module_for
 * looks up or creates an entry while holding the single table lock, so two threads asking for the
 * same path never load it twice.
 */
#include "worker/pkcs11/module_table.h"

#include "worker/pkcs11/pkcs11_error.h"

#include <map>
#include <memory>

namespace module_table {

namespace {

std::map<std::string, std::unique_ptr<ModuleContext>>& entries()
{
    static std::map<std::string, std::unique_ptr<ModuleContext>> table;
    return table;
}

}

std::mutex& lock()
{
    static std::mutex table_lock;
    return table_lock;
}

Outcome<const ModuleContext*> module_for(const std::string& path)
{
    std::lock_guard guard(lock());
    auto found = entries().find(path);
    if (found != entries().end())
        return found->second.get();

    std::unique_ptr<ModuleContext> module = ModuleContext::create(path);
    if (!module)
        return Failure{"cannot load the PKCS#11 module " + path};
    CK_RV rv = module->initialize();
    // A failed initialize returns before the context is entered, so a later call for the same path
    // loads and initializes it again.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return Failure{"C_Initialize of " + path + " failed: " + pkcs11_error_text(rv)};
    const ModuleContext* entered = module.get();
    entries().emplace(path, std::move(module));
    return entered;
}

}
