#include "worker/token_watch.h"

#include "worker/log.h"
#include "worker/module_loading.h"

#include <algorithm>
#include <string_view>

namespace {

// Slot events taken at one look; one read covers all of them, and any beyond wait.
constexpr int events_taken_per_look = 16;

// Room for slots beyond those of the last look: a card put in may bring several tokens
// (OpenSC lists one for each of an OpenPGP card's PINs).
constexpr std::size_t spare_slots = 8;

// The slots that the module tells of an event for since the last look. Whatever it
// answers, the slot list is asked all the same.
std::vector<CK_SLOT_ID> slot_events(const ModuleContext& module)
{
    std::vector<CK_SLOT_ID> slots;
    for (int taken = 0; taken < events_taken_per_look; ++taken) {
        CK_SLOT_ID slot = 0;
        if (module.call(&CK_FUNCTION_LIST::C_WaitForSlotEvent, CK_FLAGS(CKF_DONT_BLOCK), &slot,
                        CK_VOID_PTR(nullptr)) != CKR_OK)
            break;
        slots.push_back(slot);
    }
    return slots;
}

// Whether any slot of the module, with a token or without, is a reader's: C_GetSlotList
// and C_GetSlotInfo, which a reader's module answers without the card. A module that
// cannot tell counts as having one, so that no card is bound afresh by mistake.
bool has_removable_slot(const ModuleContext& module)
{
    std::vector<CK_SLOT_ID> slots;
    if (all_slots(module, slots) != CKR_OK)
        return true;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info{};
        if (module.call(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, &info) != CKR_OK ||
            (info.flags & CKF_REMOVABLE_DEVICE))
            return true;
    }
    return false;
}

bool contains(const std::vector<CK_SLOT_ID>& slots, CK_SLOT_ID slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

}

TokenWatch::TokenWatch(const std::vector<std::string>& paths, Clock::duration software_refresh)
    : software_refresh_(software_refresh)
{
    for (const std::string& path : paths) {
        Module module;
        module.path = path;
        modules_.push_back(std::move(module));
    }
}

TokenWatch::~TokenWatch()
{
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        if (!it->context)
            continue;
        if (it->state == Module::State::initialized)
            it->context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
        it->context->release();
    }
}

bool TokenWatch::due_for_refresh(Module& module) const
{
    if (Clock::now() - module.settled_at < software_refresh_)
        return false;
    // A reader found now is asked about again only after as long.
    module.settled_at = Clock::now();
    return !has_removable_slot(*module.context);
}

bool TokenWatch::initialize(Module& module) const
{
    if (module.context->initialize() != CKR_OK)
        return false;
    module.state = Module::State::initialized;
    module.settled_at = Clock::now();
    // Slot IDs are the module's afresh: every slot is read again.
    module.read_all = true;
    module.to_read.clear();
    return true;
}

bool TokenWatch::ready(Module& module) const
{
    switch (module.state) {
    case Module::State::untried:
        module.context = load_module(module.path, &module.other_architecture);
        // Already initialized by someone else (another path to the same module), it
        // is not this watch's to use or finalize.
        if (!module.context || !initialize(module)) {
            module.state = Module::State::refused;
            return false;
        }
        logging::write("Trying PKCS#11 library", module.path);
        return true;
    case Module::State::refused:
        return false;
    case Module::State::lost:
        // Its tokens stay listed as they were until it answers again.
        return initialize(module);
    case Module::State::initialized:
        break;
    }
    if (due_for_refresh(module)) {
        module.context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
        if (!initialize(module)) {
            module.state = Module::State::lost;
            return false;
        }
        return true;
    }
    for (CK_SLOT_ID slot : slot_events(*module.context))
        module.to_read.push_back(slot);
    return true;
}

std::vector<WatchedSlot> TokenWatch::read_slots(Module& module, const std::vector<CK_SLOT_ID>& present)
{
    std::vector<WatchedSlot> now;
    std::vector<CK_SLOT_ID> unread;
    for (CK_SLOT_ID slot : present) {
        auto before = std::find_if(module.slots.begin(), module.slots.end(),
                                   [&](const WatchedSlot& seen) { return seen.slot == slot; });
        const bool known = before != module.slots.end();
        if (known && !module.read_all && !contains(module.to_read, slot)) {
            now.push_back(*before);
            now.back().changed = false;
            continue;
        }
        WatchedSlot read;
        read.slot = slot;
        CK_FLAGS flags = 0;
        if (read_token_info(*module.context, slot, read.texts, flags) == CKR_OK) {
            read.unusable = unusable_token_reason(flags);
            read.changed = !known || before->texts != read.texts ||
                           std::string_view(before->unusable ? before->unusable : "") !=
                               std::string_view(read.unusable ? read.unusable : "");
            now.push_back(std::move(read));
            continue;
        }
        // Taken out between the two calls, or not answering at this look: it is asked
        // again at the next one, and meanwhile keeps what it showed.
        unread.push_back(slot);
        if (known) {
            now.push_back(*before);
            now.back().changed = false;
        }
    }
    module.to_read = std::move(unread);
    return now;
}

std::optional<std::vector<WatchedSlot>> TokenWatch::look(Module& module)
{
    if (!ready(module))
        return std::nullopt;
    // At the first look the module's list is asked for its length first; later, the
    // list comes in one call while it fits in the room of the last one and a few more.
    std::vector<CK_SLOT_ID> present;
    const CK_RV listed = module.read_all ? present_slots(*module.context, present)
                                         : present_slots(*module.context, present, module.slots.size() + spare_slots);
    if (listed != CKR_OK)
        return std::nullopt;
    module.slots = read_slots(module, present);
    // Every slot was just read: the events queued until now (OpenSC tells one for each
    // token that its C_Initialize found) tell nothing that the read did not.
    if (module.read_all)
        slot_events(*module.context);
    module.read_all = false;
    return module.slots;
}
