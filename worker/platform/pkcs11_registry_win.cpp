#include "worker/platform/pkcs11_registry.h"

namespace platform {

// Windows keeps no registry of PKCS#11 modules: the vendor's module is loaded by its path.
std::optional<RegisteredModules> modules_behind(const std::string&)
{
    return std::nullopt;
}

}
