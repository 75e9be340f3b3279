/*
 * Reads what a slot's token offers: its mechanism list through the two-call read_list, and one
 * mechanism's key size bounds from C_GetMechanismInfo.
 */
#include "worker/pkcs11/mechanism_info.h"

#include "worker/pkcs11/listing.h"


CK_RV mechanism_list(const ModuleContext& module, CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>& mechanisms)
{
    return read_list(
        [&](CK_MECHANISM_TYPE* buffer, CK_ULONG* count) {
            return module.call(&CK_FUNCTION_LIST::C_GetMechanismList, slot, buffer, count);
        },
        mechanisms);
}

KeySizes mechanism_key_sizes(const ModuleContext& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type)
{
    CK_MECHANISM_INFO info{};
    KeySizes sizes;
    // On failure min and max stay 0, so callers must check rv before using them.
    sizes.rv = module.call(&CK_FUNCTION_LIST::C_GetMechanismInfo, slot, type, &info);
    if (sizes.rv == CKR_OK) {
        sizes.min = info.ulMinKeySize;
        sizes.max = info.ulMaxKeySize;
    }
    return sizes;
}
