#pragma once
// What a module tells about its tokens: the slots that hold one, and the four texts of a
// token's information.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The texts of CK_TOKEN_INFO: each fixed-width field whole, less its trailing padding.
// The standard pads with blanks (0x20); some modules (tpm2-pkcs11's model) pad with
// NULs, which would show as boxes. Both are removed from the end only; nothing else is
// removed or converted.
struct TokenTexts {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;

    bool operator==(const TokenTexts&) const = default;
};

std::string trim_trailing_padding(const unsigned char* field, std::size_t width);

// The log line that names a token: "<verb> token <label> <manufacturer> <model> on slot
// <slot>", the texts with their control characters escaped (they are the token's own
// and may hold anything).
std::string token_line(std::string_view verb, const TokenTexts& texts, CK_SLOT_ID slot);

TokenTexts token_texts(const CK_TOKEN_INFO& info);

// C_GetTokenInfo for the slot; `texts` is set only on CKR_OK.
CK_RV read_token_texts(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts);
// The same, with the token's flags beside the texts.
CK_RV read_token_info(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts, CK_FLAGS& flags);

// What the token takes as a user PIN: its length in bytes, from ulMinPinLen to
// ulMaxPinLen.
struct PinLengths {
    CK_ULONG min = 0;
    CK_ULONG max = 0;
};
CK_RV read_pin_lengths(const ModuleContext& module, CK_SLOT_ID slot, PinLengths& lengths);

// Why a token is not offered for enrollment: a blank token (the free slot of a
// software token, a card never personalized) cannot be logged into. Null for a token
// that can.
const char* unusable_token_reason(CK_FLAGS token_flags);

// How many more wrong user PINs the token takes, as its flags tell: it warns when an
// earlier try was wrong (count low), when one more wrong PIN locks it (final try), and
// when it takes no PIN at all any more (locked).
enum class PinTries { unrestricted, count_low, final_try, locked };
PinTries pin_tries(CK_FLAGS token_flags);

// The slots with a token present, in the module's order: C_GetSlotList for the count,
// then for the list. A reader plugged in between the two calls makes the second answer
// CKR_BUFFER_TOO_SMALL; both are then asked again, a few times. `slots` is set only on
// CKR_OK.
CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots);
// The same in one call while the list fits in `room` slots (see read_list).
CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots, std::size_t room);
// Every slot of the module, with a token or without, read the same way.
CK_RV all_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots);
