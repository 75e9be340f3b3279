#pragma once
// The token vendor's module as the worker loads it: a module that does not load is
// logged with the system's reason, which tells a missing dependency from a 32-bit DLL.

#include "worker/pkcs11/module_context.h"

#include <memory>
#include <string>

// The module's context, or nothing when it did not load; `other_architecture` tells
// whether the library is built for another processor than the program.
std::unique_ptr<ModuleContext> load_module(const std::string& path, bool* other_architecture = nullptr);
