/*
 * Reads a token's information, the slot lists and states derived from flags, all through a
 * ModuleContext. C_GetTokenInfo results become trimmed texts, PIN length bounds and flags. The
 * flag helpers judge enrollment use and PIN tries from the flags alone. The slot functions pass a
 * C_GetSlotList call to either form of read_list.
 */
#include "worker/pkcs11/token_info.h"

#include "worker/base/control_escape.h"
#include "worker/pkcs11/listing.h"

#include <algorithm>

std::string trim_trailing_padding(const unsigned char* field, std::size_t width)
{
    // Trims from the end only while the last byte is a blank or NUL. A field that is all padding
    // becomes empty, and a NUL in the middle is kept.
    while (width > 0 && (field[width - 1] == ' ' || field[width - 1] == '\0'))
        --width;
    return std::string(reinterpret_cast<const char*>(field), width);
}

std::string token_line(std::string_view verb, const TokenTexts& texts, CK_SLOT_ID slot)
{
    std::string line(verb);
    // The serial is left out of the line.
    line.append(" token ").append(escape_controls(texts.label)).append(" ");
    line.append(escape_controls(texts.manufacturer)).append(" ").append(escape_controls(texts.model));
    line.append(" on slot ").append(std::to_string(slot));
    return line + "\n";
}

TokenTexts token_texts(const CK_TOKEN_INFO& info)
{
    return TokenTexts{
        trim_trailing_padding(info.label, sizeof info.label),
        trim_trailing_padding(info.manufacturerID, sizeof info.manufacturerID),
        trim_trailing_padding(info.model, sizeof info.model),
        trim_trailing_padding(info.serialNumber, sizeof info.serialNumber),
    };
}

CK_RV read_token_texts(const ModuleContext& module, CK_SLOT_ID slot, TokenTexts& texts)
{
    CK_FLAGS flags = 0;
    // The flags are read and dropped; texts is still set only on CKR_OK.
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

CK_RV read_pin_lengths(const ModuleContext& module, CK_SLOT_ID slot, PinLengths& lengths)
{
    CK_TOKEN_INFO info{};
    CK_RV rv = module.call(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &info);
    if (rv == CKR_OK)
        lengths = PinLengths{info.ulMinPinLen, info.ulMaxPinLen};
    return rv;
}

const char* unusable_token_reason(CK_FLAGS token_flags)
{
    // Checked in this order, so a token lacking both flags is reported as not initialized.
    if (!(token_flags & CKF_TOKEN_INITIALIZED))
        return "the token is not initialized";
    if (!(token_flags & CKF_USER_PIN_INITIALIZED))
        return "the token has no user PIN";
    return nullptr;
}

PinTries pin_tries(CK_FLAGS token_flags)
{
    // Checked from the worst state down: a token with both LOCKED and FINAL_TRY set reports
    // locked.
    if (token_flags & CKF_USER_PIN_LOCKED)
        return PinTries::locked;
    if (token_flags & CKF_USER_PIN_FINAL_TRY)
        return PinTries::final_try;
    if (token_flags & CKF_USER_PIN_COUNT_LOW)
        return PinTries::count_low;
    return PinTries::unrestricted;
}

namespace {

auto slot_list(const ModuleContext& module, CK_BBOOL token_present)
{
    // The lambda holds module by reference. Each read_list call below uses it only within the
    // present_slots or all_slots call that built it.
    return [&module, token_present](CK_SLOT_ID* buffer, CK_ULONG* count) {
        return module.call(&CK_FUNCTION_LIST::C_GetSlotList, token_present, buffer, count);
    };
}

}

CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots)
{
    return read_list(slot_list(module, CK_TRUE), slots);
}

CK_RV present_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots, std::size_t room)
{
    return read_list(slot_list(module, CK_TRUE), slots, room);
}

CK_RV all_slots(const ModuleContext& module, std::vector<CK_SLOT_ID>& slots)
{
    return read_list(slot_list(module, CK_FALSE), slots);
}
