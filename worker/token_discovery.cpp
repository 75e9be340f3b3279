// The tokens of the first page: the search that lists them, and the looks that follow
// them while the page shows. The modules that the search initialized stay initialized
// for those looks (TokenWatch), until a command that may touch a token.

#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/log.h"
#include "worker/token_watch.h"

#include <algorithm>

namespace {

void log_passed_over(const WatchedSlot& slot)
{
    logging::write("Passed over slot", std::to_string(slot.slot) + ":", slot.unusable);
}

void report_found(PKCS11Worker& worker, const std::string& path, const WatchedSlot& slot)
{
    worker.tokens.push_back(Token{path, slot.slot, slot.texts, true});
    logging::line(token_line("Found", slot.texts, slot.slot));
    worker.send_message(message::QSCDFound,
                        {slot.texts.label, slot.texts.manufacturer, slot.texts.model, slot.texts.serial});
}

// Brings the worker's tokens of one module in line with the usable tokens it lists now.
void follow_tokens(PKCS11Worker& worker, const std::string& path, std::vector<const WatchedSlot*> now)
{
    std::vector<Token>& tokens = worker.tokens;
    // Each listed token finds itself among those the module lists now: on its slot, or
    // else on another one, where a module initialized afresh has numbered its slots
    // anew (p11-kit's proxy does, when a module behind it failed to initialize once).
    // Only one found nowhere went.
    auto take = [&](auto same) -> const WatchedSlot* {
        auto found = std::find_if(now.begin(), now.end(), same);
        if (found == now.end())
            return nullptr;
        const WatchedSlot* slot = *found;
        now.erase(found);
        return slot;
    };
    std::vector<std::size_t> unmatched;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        const Token& token = tokens[index];
        if (token.present && token.lib == path &&
            !take([&](const WatchedSlot* slot) { return slot->slot == token.slot && slot->texts == token.texts; }))
            unmatched.push_back(index);
    }
    for (std::size_t index : unmatched) {
        Token& token = tokens[index];
        if (const WatchedSlot* moved = take([&](const WatchedSlot* slot) { return slot->texts == token.texts; })) {
            token.slot = moved->slot;
            continue;
        }
        token.present = false;
        logging::line(token_line("Removed", token.texts, token.slot));
        worker.send_message(message::QSCDRemoved, {std::to_string(index)});
    }
    for (const WatchedSlot* slot : now)
        report_found(worker, path, *slot);
}

}

void PKCS11Worker::find_qscd()
{
    tokens.clear();
    // The page lists these tokens now: the command loop goes on looking for tokens
    // that come and go, through the same modules, until the next command that may
    // touch one.
    token_watch = std::make_shared<TokenWatch>(pkcs11libs, software_token_refresh);
    for (TokenWatch::Module& module : token_watch->modules()) {
        std::optional<std::vector<WatchedSlot>> slots = token_watch->look(module);
        if (!slots)
            continue;
        for (const WatchedSlot& slot : *slots) {
            if (slot.unusable) {
                log_passed_over(slot);
                continue;
            }
            report_found(*this, module.path, slot);
        }
    }
    if (tokens.empty()) {
        logging::line("Couldn't find any tokens");
        // A 32-bit module cannot show a token to this program, however many are in.
        const auto& modules = token_watch->modules();
        bool only_32_bit = std::any_of(modules.begin(), modules.end(),
                                       [](const TokenWatch::Module& module) { return module.other_architecture; });
        send_message(only_32_bit ? message::pkcs11libOnly32Bit : message::QSCDNotFound);
    }
}

void PKCS11Worker::refresh_tokens()
{
    if (!token_watch)
        return;
    for (TokenWatch::Module& module : token_watch->modules()) {
        std::optional<std::vector<WatchedSlot>> slots = token_watch->look(module);
        if (!slots)
            continue;
        std::vector<const WatchedSlot*> now;
        for (const WatchedSlot& slot : *slots) {
            if (!slot.unusable)
                now.push_back(&slot);
            else if (slot.changed)
                log_passed_over(slot);
        }
        follow_tokens(*this, module.path, std::move(now));
    }
}

void PKCS11Worker::stop_watching_tokens()
{
    token_watch.reset();
}
