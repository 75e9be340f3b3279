#pragma once
// What a module tells about its tokens: the slots that hold one, and the four texts of a
// token's information.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <cstddef>
#include <string>
#include <vector>

// The texts of CK_TOKEN_INFO: each fixed-width field whole, less its trailing blanks
// (0x20). Nothing else is removed or converted; a NUL stays where it stands.
struct TokenTexts {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
};

std::string trim_trailing_blanks(const unsigned char* field, std::size_t width);

TokenTexts token_texts(const CK_TOKEN_INFO& info);

// C_GetTokenInfo for the slot; `texts` is set only on CKR_OK.
CK_RV read_token_texts(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts);

// The slots with a token present, in the module's order: C_GetSlotList for the count,
// then for the list. `slots` is set only on CKR_OK.
CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots);
