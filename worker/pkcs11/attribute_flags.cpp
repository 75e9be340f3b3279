/*
 * Reads and writes one CK_BBOOL attribute by way of the general attribute reader and a one-entry
 * template.
 */
#include "worker/pkcs11/attribute_flags.h"

#include "worker/pkcs11/attribute_reader.h"
#include "worker/pkcs11/attribute_template.h"
#include "worker/pkcs11/attribute_writer.h"

FlagValue read_flag(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type)
{
    AttributeValues read = read_attributes(module, session, object, {type});
    // An absent attribute is not a failure: the default FlagValue is CKR_OK with no value.
    if (read.rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return {};
    if (read.rv != CKR_OK)
        return {read.rv, std::nullopt};
    // A CK_BBOOL is one byte; any other length is no answer to rely on.
    if (read.values[0].size() != sizeof(CK_BBOOL))
        return {CKR_ATTRIBUTE_VALUE_INVALID, std::nullopt};
    // Any byte other than CK_FALSE counts as true.
    return {CKR_OK, read.values[0][0] != CK_FALSE};
}

CK_RV write_flag(const ModuleContext& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 CK_ATTRIBUTE_TYPE type, bool value)
{
    AttributeTemplate change;
    change.add_bool(type, value);
    // The template owns the written byte for the whole call.
    return write_attributes(module, session, object, change);
}
