#pragma once
// The modules of the first page, held initialized while it shows, and what their
// slots hold. Each module is initialized once, at the page's first look: a card's
// module binds every card afresh after each C_Initialize, with a burst of commands to
// it, and a module initialized at every look would keep the card busy (its light
// flickering, other programs waiting for it) for as long as the page shows.
//
// A look asks the module for the slots that hold a token (C_GetSlotList with
// tokenPresent), which a reader's module answers from the reader's state, and reads
// a token's information (C_GetTokenInfo, which OpenSC answers from the card: the PIN
// tries) only for a slot that is new since the last look, or that the module tells of
// an event for. C_WaitForSlotEvent with CKF_DONT_BLOCK is a hint and nothing more:
// SoftHSM2 never tells of one, and a module that tells of some need not tell of all.
//
// A software token made or deleted by another program shows only at the module's next
// C_Initialize (SoftHSM2 reads its store then). A module none of whose slots is
// removable is therefore initialized afresh at a slow pace; a module with a reader is
// initialized afresh only by a new search, when the user asks for one.

#include "worker/pkcs11/module_context.h"
#include "worker/pkcs11/token_info.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One slot that holds a token, as the watch last read it.
struct WatchedSlot {
    CK_SLOT_ID slot = 0;
    TokenTexts texts;
    // Why the token is not offered (unusable_token_reason); null for a token that is.
    const char* unusable = nullptr;
    // New or different since the last look (always, at the first).
    bool changed = false;
};

class TokenWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `software_refresh`: how often a module with no removable slot is initialized afresh.
    TokenWatch(const std::vector<std::string>& paths, Clock::duration software_refresh);
    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;
    // Finalizes the modules that it initialized, the last first, and releases them.
    ~TokenWatch();

    struct Module {
        std::string path;
        std::unique_ptr<ModuleContext> context;
        // refused: its first C_Initialize failed, and it is passed over until the next
        // search; lost: initializing it afresh failed, which is tried again at every look.
        enum class State { untried, initialized, lost, refused } state = State::untried;
        // Refused because the library is built for another processor (a 32-bit DLL).
        bool other_architecture = false;
        // When it was last initialized, or last found to have a removable slot.
        Clock::time_point settled_at;
        // The slots that held a token at the last look, in the module's order.
        std::vector<WatchedSlot> slots;
        // Slots whose token must be read again at the next look; every slot, once
        // the module was initialized afresh.
        std::vector<CK_SLOT_ID> to_read;
        bool read_all = false;
    };

    // The slots of one module that hold a token now, in its order. At the first look
    // the module is loaded and initialized; nothing when that failed, or when the
    // module cannot list its slots now (its tokens are then taken to be as they were).
    // A slot still listed whose token cannot be read now keeps what was read before.
    std::optional<std::vector<WatchedSlot>> look(Module& module);

    std::vector<Module>& modules() { return modules_; }

private:
    // Whether the module is to be initialized afresh now: the pace allows it, and none
    // of its slots is removable.
    bool due_for_refresh(Module& module) const;
    // C_Initialize at the first look, or afresh; false when the module refused it.
    bool initialize(Module& module) const;
    // Brings the module to where its slots can be asked: initialized at the first look,
    // or afresh when due, or else told of its slot events; false when it cannot be.
    bool ready(Module& module) const;
    // The present slots as they hold tokens now, each read or kept from the last look.
    static std::vector<WatchedSlot> read_slots(Module& module, const std::vector<CK_SLOT_ID>& present);

    std::vector<Module> modules_;
    Clock::duration software_refresh_;
};
