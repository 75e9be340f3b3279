#pragma once
// The worker's hold on one loaded PKCS#11 module: the module's path and its function
// list. The library itself is never unloaded, so a later context on the same path
// reaches the same module instance with whatever state earlier users left in it.

#include "worker/pkcs11/cryptoki.h"
#include "worker/platform/platform.h"

#include <memory>
#include <string>

class ModuleContext {
public:
    // Loads the library and takes its function list. Gives no context when the library
    // does not load (why, in `failure`), exports no C_GetFunctionList, or hands back no
    // function list.
    static std::unique_ptr<ModuleContext> create(const std::string& path,
                                                 platform::LibraryFailure* failure = nullptr);

    // A context that holds no module, for callers whose context was never created.
    static const ModuleContext& none();

    ModuleContext(const ModuleContext&) = delete;
    ModuleContext& operator=(const ModuleContext&) = delete;

    const std::string& path() const { return path_; }
    bool released() const { return functions_ == nullptr; }

    // Drops the function list: from now on every call answers
    // CKR_CRYPTOKI_NOT_INITIALIZED without reaching the module.
    void release() { functions_ = nullptr; }

    // Calls one function of the module's list, as in
    // call(&CK_FUNCTION_LIST::C_Logout, session).
    template <typename Function, typename... Args>
    CK_RV call(Function CK_FUNCTION_LIST::*function, Args... args) const
    {
        if (!functions_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        Function entry = functions_->*function;
        // A module may leave entries it does not implement empty.
        if (!entry)
            return CKR_FUNCTION_NOT_SUPPORTED;
        return entry(args...);
    }

    // C_Initialize without mutex callbacks, letting the module use the system's locks.
    CK_RV initialize() const;

private:
    ModuleContext(std::string path, CK_FUNCTION_LIST* functions)
        : path_(std::move(path)), functions_(functions)
    {
    }

    std::string path_;
    CK_FUNCTION_LIST* functions_;
};

// The context held in `context`, or the empty one when there is none.
inline const ModuleContext& context_or_none(const std::shared_ptr<ModuleContext>& context)
{
    return context ? *context : ModuleContext::none();
}
