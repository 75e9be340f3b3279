#include "worker/token_watch.h"

#include "protocol/names.h"
#include "worker/base/control_escape.h"
#include "worker/log.h"
#include "worker/pkcs11worker.h"

#include <algorithm>

namespace {

// Slot events queued at one look, beyond which the rest wait for the next.
constexpr int events_taken_per_look = 16;

CK_RV next_slot_event(const ModuleContext& module)
{
    CK_SLOT_ID slot = 0;
    return module.call(&CK_FUNCTION_LIST::C_WaitForSlotEvent, CK_FLAGS(CKF_DONT_BLOCK), &slot,
                       CK_VOID_PTR(nullptr));
}

std::string token_change_line(std::string_view verb, const Token& token)
{
    // The texts are the token's own: they may hold anything.
    return std::string(verb) + " token " + escape_controls(token.texts.label) + " " +
           escape_controls(token.texts.manufacturer) + " " + escape_controls(token.texts.model) + " on slot " +
           std::to_string(token.slot);
}

}

TokenWatch::TokenWatch(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        modules_.push_back(Module{path, ModuleContext::create(path), false, false});
}

TokenWatch::~TokenWatch()
{
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        if (!it->context)
            continue;
        if (it->initialized)
            it->context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
        it->context->release();
    }
}

std::optional<std::vector<SeenToken>> TokenWatch::look(Module& module)
{
    if (!module.context)
        return std::nullopt;
    bool afresh = true;
    if (module.initialized) {
        CK_RV rv = next_slot_event(*module.context);
        if (rv == CKR_OK) {
            // The events queued behind it are taken too: one read covers them all.
            int taken = 1;
            while (taken < events_taken_per_look && next_slot_event(*module.context) == CKR_OK)
                ++taken;
            module.tells_events = true;
            afresh = false;
        } else if (module.tells_events && rv == CKR_NO_EVENT) {
            return std::nullopt;
        }
    }
    if (afresh) {
        if (module.initialized)
            module.context->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
        // Already initialized by someone else, it is not ours to finalize.
        module.initialized = module.context->initialize() == CKR_OK;
        if (!module.initialized)
            return std::nullopt;
    }
    std::vector<CK_SLOT_ID> slots;
    if (present_slots(*module.context, slots) != CKR_OK)
        return std::nullopt;
    std::vector<SeenToken> seen;
    for (CK_SLOT_ID slot : slots) {
        SeenToken token{slot, {}};
        CK_FLAGS flags = 0;
        // A token taken out in between, or a blank one, is not listed.
        if (read_token_info(*module.context, slot, token.texts, flags) == CKR_OK && !unusable_token_reason(flags))
            seen.push_back(std::move(token));
    }
    return seen;
}

void PKCS11Worker::refresh_tokens()
{
    if (!token_watch)
        token_watch = std::make_unique<TokenWatch>(pkcs11libs);
    for (TokenWatch::Module& module : token_watch->modules()) {
        std::optional<std::vector<SeenToken>> seen = token_watch->look(module);
        if (!seen)
            continue;
        auto same = [&](const Token& token, const SeenToken& now) {
            return token.present && token.lib == module.path && token.slot == now.slot && token.texts == now.texts;
        };
        for (std::size_t index = 0; index < tokens.size(); ++index) {
            Token& token = tokens[index];
            if (!token.present || token.lib != module.path)
                continue;
            if (std::any_of(seen->begin(), seen->end(), [&](const SeenToken& now) { return same(token, now); }))
                continue;
            token.present = false;
            logging::line(token_change_line("Removed", token));
            send_message(message::QSCDRemoved, {std::to_string(index)});
        }
        for (SeenToken& now : *seen) {
            if (std::any_of(tokens.begin(), tokens.end(), [&](const Token& token) { return same(token, now); }))
                continue;
            tokens.push_back(Token{module.path, now.slot, std::move(now.texts), true});
            const Token& token = tokens.back();
            logging::line(token_change_line("Found", token));
            send_message(message::QSCDFound,
                         {token.texts.label, token.texts.manufacturer, token.texts.model, token.texts.serial});
        }
    }
}

void PKCS11Worker::stop_watching_tokens()
{
    watching_tokens = false;
    token_watch.reset();
}
