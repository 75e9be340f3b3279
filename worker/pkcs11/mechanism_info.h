#pragma once
// What a token says it can do with a mechanism: whether its list holds the mechanism,
// and the key sizes its information gives.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <vector>

// The mechanisms of the slot's token: C_GetMechanismList for the count, then for the
// list. `mechanisms` is set only on CKR_OK.
CK_RV mechanism_list(const ModuleContext& module, CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>& mechanisms);

struct KeySizes {
    // CKR_OK when the module answered.
    CK_RV rv = CKR_OK;
    // As C_GetMechanismInfo gives them.
    CK_ULONG min = 0;
    CK_ULONG max = 0;
};

// The key sizes the slot's token takes for a mechanism it offers.
KeySizes mechanism_key_sizes(const ModuleContext& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type);
