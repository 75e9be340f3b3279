#include "worker/pkcs11/module_context.h"

#include "worker/platform/platform.h"

std::unique_ptr<ModuleContext> ModuleContext::create(const std::string& path, platform::LibraryFailure* failure)
{
    void* library = platform::load_library(path, failure);
    auto get_function_list =
        reinterpret_cast<CK_C_GetFunctionList>(platform::find_symbol(library, "C_GetFunctionList"));
    if (!get_function_list) {
        if (library && failure)
            failure->reason = "no C_GetFunctionList";
        return nullptr;
    }
    // Its answer is not trusted either way: what counts is whether a list came back.
    CK_FUNCTION_LIST* functions = nullptr;
    get_function_list(&functions);
    if (!functions)
        return nullptr;
    return std::unique_ptr<ModuleContext>(new ModuleContext(path, functions));
}

const ModuleContext& ModuleContext::none()
{
    static const ModuleContext empty({}, nullptr);
    return empty;
}

CK_RV ModuleContext::initialize() const
{
    // No mutex functions and no reserved pointer: all null.
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    return call(&CK_FUNCTION_LIST::C_Initialize, static_cast<CK_VOID_PTR>(&arguments));
}
