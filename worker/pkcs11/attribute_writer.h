#pragma once
// Changes attribute values of one object: C_SetAttributeValue with a template that
// owns its values.

#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/cryptoki.h"
#include "worker/pkcs11/module_context.h"

CK_RV write_attributes(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       AttributeTemplate& values);
