/*
 * Sets the template's attributes on the object in one C_SetAttributeValue call, returning its
 * result.
 */
#include "worker/pkcs11/attribute_writer.h"

CK_RV write_attributes(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       AttributeTemplate& values)
{
    return module.call(&CK_FUNCTION_LIST::C_SetAttributeValue, session, object, values.data(), values.count());
}
