#pragma once
// The one description of a failed PKCS#11 call: "pkcs11: 0x%X: %s", the return value in
// upper-case hexadecimal and its name, as in "pkcs11: 0xA0: CKR_PIN_INCORRECT".

#include "worker/pkcs11/cryptoki.h"

#include <string>
#include <string_view>

// The name that PKCS#11 (2.40 and 3.0) gives the return value; empty for any other value.
std::string_view pkcs11_return_value_name(CK_RV rv);

std::string pkcs11_error_text(CK_RV rv);
