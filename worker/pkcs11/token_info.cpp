#include "worker/pkcs11/token_info.h"

#include <algorithm>

std::string trim_trailing_blanks(const unsigned char* field, std::size_t width)
{
    while (width > 0 && field[width - 1] == ' ')
        --width;
    return std::string(reinterpret_cast<const char*>(field), width);
}

TokenTexts token_texts(const CK_TOKEN_INFO& info)
{
    return TokenTexts{
        trim_trailing_blanks(info.label, sizeof info.label),
        trim_trailing_blanks(info.manufacturerID, sizeof info.manufacturerID),
        trim_trailing_blanks(info.model, sizeof info.model),
        trim_trailing_blanks(info.serialNumber, sizeof info.serialNumber),
    };
}

CK_RV read_token_texts(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts)
{
    CK_TOKEN_INFO info{};
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &info);
    if (rv == CKR_OK)
        texts = token_texts(info);
    return rv;
}

CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots)
{
    CK_ULONG count = 0;
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL(CK_TRUE), nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    // Room for at least one, so that the second call always passes a list.
    std::vector<CK_SLOT_ID> list(count > 0 ? count : 1);
    rv = module.call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL(CK_TRUE), list.data(), &count);
    if (rv != CKR_OK)
        return rv;
    list.resize(std::min<std::size_t>(count, list.size()));
    slots = std::move(list);
    return CKR_OK;
}
