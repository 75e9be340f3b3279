#pragma once
// The modules of the discovery, held initialized while the first page shows, so that
// the worker sees tokens come and go. C_WaitForSlotEvent with CKF_DONT_BLOCK is asked
// at every look, but CKR_NO_EVENT is believed only from a module that has told of an
// event before: SoftHSM2 and p11-kit's proxy answer it always, and see a token made
// or removed only at their next C_Initialize. Until a module has told of an event, it
// is initialized afresh and read at every look; after that, read only after an event.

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
        bool tells_events = false;
    };

    // The usable tokens of one module as it lists them now; nothing when the module
    // tells that no slot changed since the last look, or cannot be read now (its
    // tokens are then taken to be as they were).
    std::optional<std::vector<SeenToken>> look(Module& module);

    std::vector<Module>& modules() { return modules_; }

private:
    std::vector<Module> modules_;
};
