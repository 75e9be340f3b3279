#include "worker/net/form_encoding.h"

#include "worker/base/ascii.h"

void append_form_encoded(std::string& out, std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (ascii::is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
}

Secret legacy_ra_form(std::string_view pkcs10, const Secret& authorization_code)
{
    std::string form;
    // Room for the longest encoding up front: growing the buffer later would leave
    // an unwiped copy of the code behind.
    form.reserve(pkcs10.size() * 3 + authorization_code.reveal().size() * 3 + 32);
    form.append("PKCS10=");
    append_form_encoded(form, pkcs10);
    form.append("&authcode=");
    append_form_encoded(form, authorization_code.reveal());
    return Secret(std::move(form));
}
