#pragma once
// The PKCS#11 modules that the system registers for every program, as a registry's
// proxy module (p11-kit's, on Linux) passes them on. One header, a twin per platform.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct RegisteredModules {
    // The modules that loaded and initialized, by name; p11-kit's store of trusted
    // certificates, which holds no keys, is left out.
    std::vector<std::string> usable;
    // The registry's own account of a module that did not load: its file and the reason.
    std::vector<std::string> load_failures;
    // A module that loaded but refused C_Initialize: its name and the return value.
    std::vector<std::pair<std::string, unsigned long>> initialize_failures;
};

// What stands behind the module at `module_path` when it is a registry's proxy. Nothing
// when it is a module of its own (the token vendor's, say): that module is the driver.
std::optional<RegisteredModules> modules_behind(const std::string& module_path);

}
