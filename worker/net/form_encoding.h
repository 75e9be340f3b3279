#pragma once
// The form encoding (application/x-www-form-urlencoded), for the legacy RA's form
// and for the query of the version URL.

#include "worker/base/secret.h"

#include <string>
#include <string_view>

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte becomes "%"
// and two capital hexadecimal digits.
void append_form_encoded(std::string& out, std::string_view value);

// "PKCS10=...&authcode=...". It carries the authorization code, hence a Secret.
Secret legacy_ra_form(std::string_view pkcs10, const Secret& authorization_code);
