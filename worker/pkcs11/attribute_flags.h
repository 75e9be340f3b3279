#pragma once
// CK_BBOOL attributes of one object, read and written one at a time, so that an
// attribute the object lacks does not hide the others.

#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

#include <optional>

struct FlagValue {
    // CKR_OK, also when the object has no such attribute; otherwise the failed call's.
    CK_RV rv = CKR_OK;
    // Empty when the object has no such attribute (CKR_ATTRIBUTE_TYPE_INVALID).
    std::optional<bool> value;
};

FlagValue read_flag(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type);

CK_RV write_flag(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 CK_ATTRIBUTE_TYPE type, bool value);
