#pragma once
// The modules of the discovery, held initialized while the first page shows, so that
// the worker sees tokens come and go. A module that tells of slot events
// (C_WaitForSlotEvent with CKF_DONT_BLOCK) is read again only after one; a module
// that does not (p11-kit's proxy, SoftHSM2) is initialized afresh and read at every
// look, since some see a new token only at C_Initialize.

#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/token_info.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// A usable token that a module lists now.
struct SeenToken {
    CK_SLOT_ID slot = 0;
    TokenTexts texts;
};

class TokenWatch {
public:
    explicit TokenWatch(const std::vector<std::string>& paths);
    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;
    // Finalizes the modules that it initialized, the last first, and releases them.
    ~TokenWatch();

    struct Module {
        std::string path;
        std::unique_ptr<ModuleContext> context;
        bool initialized = false;
    };

    // The usable tokens of one module as it lists them now; nothing when the module
    // tells that no slot changed since the last look, or cannot be read now (its
    // tokens are then taken to be as they were).
    std::optional<std::vector<SeenToken>> look(Module& module);

    std::vector<Module>& modules() { return modules_; }

private:
    std::vector<Module> modules_;
};
