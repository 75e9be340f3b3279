#include "worker/net/ca_messages.h"

#include "worker/base/ascii.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <variant>

using nlohmann::ordered_json;

namespace {

constexpr auto replace_invalid = ordered_json::error_handler_t::replace;

// Characters that a JSON text could smuggle into an HTML page or a script, written
// as \u escapes. They occur only inside strings, so the compact text can be edited.
std::string with_html_escapes(std::string_view json_text)
{
    static const std::pair<std::string_view, std::string_view> escapes[] = {
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"&", "\\u0026"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"},
    };
    std::string out;
    out.reserve(json_text.size() + 64);
    for (std::size_t i = 0; i < json_text.size();) {
        const auto escape = std::find_if(std::begin(escapes), std::end(escapes), [&](const auto& e) {
            return json_text.substr(i).starts_with(e.first);
        });
        if (escape != std::end(escapes)) {
            out.append(escape->second);
            i += escape->first.size();
        } else {
            out.push_back(json_text[i++]);
        }
    }
    return out;
}

// The first JSON value of a body, or null when it does not parse. Invalid UTF-8 is
// replaced first, so a stray byte in one text does not cost the whole record.
ordered_json first_json_value(std::string_view body)
{
    const std::string valid =
        ordered_json::parse(ordered_json(std::string(body)).dump(-1, ' ', false, replace_invalid))
            .get<std::string>();
    std::istringstream in(valid);
    ordered_json value;
    try {
        in >> value;  // reads one value and leaves the rest of the stream alone
    } catch (const ordered_json::exception&) {
        return nullptr;
    }
    return value;
}

using Field = std::variant<bool*, std::string*, std::vector<std::string>*>;

void take(bool* field, const ordered_json& value)
{
    if (value.is_boolean())
        *field = value.get<bool>();
}

void take(std::string* field, const ordered_json& value)
{
    if (value.is_string())
        *field = value.get<std::string>();
}

void take(std::vector<std::string>* field, const ordered_json& value)
{
    if (!value.is_array())
        return;
    field->clear();
    for (const ordered_json& item : value)
        field->push_back(item.is_string() ? item.get<std::string>() : std::string());
}

// Members are taken in the order of the body, so of two that differ only in letter
// case the later one counts.
void read_members(std::string_view body,
                  std::initializer_list<std::pair<std::string_view, Field>> fields)
{
    const ordered_json value = first_json_value(body);
    if (!value.is_object())
        return;
    for (const auto& member : value.items())
        for (const auto& [name, field] : fields)
            if (ascii::equal_ignoring_case(member.key(), name))
                std::visit([&](auto* f) { take(f, member.value()); }, field);
}

}

Secret issue_request_body(const Secret& api_key, const Secret& enrollment_code,
                          std::string_view pkcs10, std::string_view username)
{
    ordered_json request = {
        {"APIKey", api_key.reveal()},
        {"EnrollmentCode", enrollment_code.reveal()},
        {"PKCS10", std::string(pkcs10)},
        {"Username", std::string(username)},
    };
    std::string text = request.dump(-1, ' ', false, replace_invalid);
    Secret body(with_html_escapes(text));
    Secret::wipe(text);
    for (auto& member : request)
        Secret::wipe(member.get_ref<std::string&>());
    return body;
}

IssueResponse read_issue_response(std::string_view body)
{
    IssueResponse r;
    read_members(body, {{"Success", &r.success},
                        {"Certificate", &r.certificate},
                        {"Pkcs7", &r.pkcs7},
                        {"Error", &r.error}});
    return r;
}

VersionResponse read_version_response(std::string_view body)
{
    VersionResponse r;
    read_members(body, {{"Success", &r.success},
                        {"Api", &r.api},
                        {"Ca", &r.ca},
                        {"Error", &r.error},
                        {"Messages", &r.messages}});
    return r;
}

std::string issue_error_text(const std::string& error, std::string_view username)
{
    const std::string user(username);
    const std::pair<std::string, const char*> recognised[] = {
        {"(soap:Server) Wrong username or password",
         "Λανθασμένος συνδυασμός username/enrollment code!"},
        {"(soap:Server) Got request for user with invalid password: " + user + ".",
         "Λανθασμένος συνδυασμός username/enrollment code!"},
        {"(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: "
             + user + ".",
         "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!"},
    };
    for (const auto& [service_text, shown] : recognised)
        if (error == service_text)
            return shown;
    return error;
}
