#include "worker/pkcs11/pkcs11_error.h"

#include <gtest/gtest.h>

TEST(Pkcs11ErrorText, NamesTheReturnValueInUpperCaseHexadecimal)
{
    struct Case {
        CK_RV rv;
        const char* text;
    };
    const Case cases[] = {
        {0xA0, "pkcs11: 0xA0: CKR_PIN_INCORRECT"},
        {0x31, "pkcs11: 0x31: CKR_DEVICE_MEMORY"},
        {0x0, "pkcs11: 0x0: CKR_OK"},
        {0x6A, "pkcs11: 0x6A: CKR_KEY_UNEXTRACTABLE"},
        {0x190, "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED"},
        {0x1C3, "pkcs11: 0x1C3: CKR_PIN_TOO_WEAK"},
        {0x42, "pkcs11: 0x42: CKR_AEAD_DECRYPT_FAILED"},
        {0x202, "pkcs11: 0x202: CKR_OPERATION_CANCEL_FAILED"},
        {0x80000000, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
        // Values the standard leaves unnamed: no name, the colon stays.
        {0x4, "pkcs11: 0x4: "},
        {0x61, "pkcs11: 0x61: "},
        {0x80000001, "pkcs11: 0x80000001: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pkcs11_error_text(c.rv), c.text);
}
