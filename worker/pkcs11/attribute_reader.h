#pragma once
// Reads attribute values of one object in the two-call form of PKCS#11: a first
// C_GetAttributeValue without buffers learns the lengths, a second one with buffers of
// those lengths fetches the values.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

struct AttributeValues {
    // CKR_OK, or the answer of the call that failed.
    CK_RV rv = CKR_OK;
    // One value per requested type, in the order requested; filled only on CKR_OK.
    std::vector<std::vector<std::uint8_t>> values;
};

AttributeValues read_attributes(const ModuleContext& module, CK_SESSION_HANDLE session,
                                CK_OBJECT_HANDLE object,
                                std::initializer_list<CK_ATTRIBUTE_TYPE> types);
