#include "worker/platform/pkcs11_registry.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace platform {

namespace {

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// The modules of one look stay loaded until the next look: a module unloaded right after
// its C_Finalize can leave a thread of its own running into unmapped code (opencryptoki's
// does). They must not stay for good either: while any module is loaded, p11-kit keeps
// the registry as it first read it, and a driver registered since would never be seen.
// Only the worker looks.
CK_FUNCTION_LIST** last_look = nullptr;

void release_last_look()
{
    if (last_look)
        p11_kit_modules_release(last_look);
    last_look = nullptr;
}

std::string file_name(const char* path)
{
    return path ? std::filesystem::path(path).filename().string() : std::string();
}

}

std::optional<RegisteredModules> modules_behind(const std::string& module_path)
{
    if (file_name(module_path.c_str()) != "p11-kit-proxy.so")
        return std::nullopt;
    RegisteredModules registry;
    // Each module through p11-kit's managed wrapper, as the proxy holds it: initializing
    // and finalizing here leaves the proxy's own use of the module alone.
    release_last_look();
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    // p11-kit skips a module that does not load and keeps only its last message.
    if (const char* message = p11_kit_message(); message && *message)
        registry.load_failures.emplace_back(message);
    if (!modules)
        return registry;
    last_look = modules;
    for (CK_FUNCTION_LIST** module = modules; *module; ++module) {
        Text file(p11_kit_module_get_filename(*module));
        if (file_name(file.get()) == "p11-kit-trust.so")
            continue;
        Text name_text(p11_kit_module_get_name(*module));
        std::string name = name_text ? name_text.get() : file_name(file.get());
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = (*module)->C_Initialize(&args);
        if (rv == CKR_OK)
            (*module)->C_Finalize(nullptr);
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
            registry.usable.push_back(name);
        else
            registry.initialize_failures.emplace_back(name, rv);
    }
    return registry;
}

}
