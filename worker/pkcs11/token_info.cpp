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
    CK_FLAGS flags = 0;
    return read_token_info(module, slot, texts, flags);
}

CK_RV read_token_info(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts, CK_FLAGS& flags)
{
    CK_TOKEN_INFO info{};
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &info);
    if (rv == CKR_OK) {
        texts = token_texts(info);
        flags = info.flags;
    }
    return rv;
}

PinTries pin_tries(CK_FLAGS token_flags)
{
    if (token_flags & CKF_USER_PIN_LOCKED)
        return PinTries::locked;
    if (token_flags & CKF_USER_PIN_FINAL_TRY)
        return PinTries::final_try;
    if (token_flags & CKF_USER_PIN_COUNT_LOW)
        return PinTries::count_low;
    return PinTries::unrestricted;
}

CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots)
{
    constexpr int attempts = 4;
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        CK_ULONG count = 0;
        rv = module.call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL(CK_TRUE), nullptr, &count);
        if (rv != CKR_OK)
            return rv;
        // Room for at least one, so that the second call always passes a list.
        std::vector<CK_SLOT_ID> list(count > 0 ? count : 1);
        count = static_cast<CK_ULONG>(list.size());
        rv = module.call(&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL(CK_TRUE), list.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        if (rv != CKR_OK)
            return rv;
        list.resize(std::min<std::size_t>(count, list.size()));
        slots = std::move(list);
        return CKR_OK;
    }
    return rv;
}
