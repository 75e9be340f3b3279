/*
 * Builds the JSON issue request and reads the service's issue and version answers. The request is
 * dumped compact and then HTML-escaped, and every plain copy of its credentials is wiped before
 * returning. The responses are read through read_json_members into typed fields. issue_error_text
 * maps the service's known error texts to user wording.
 */
#include "worker/net/ca_messages.h"

#include "worker/net/json_members.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

using nlohmann::ordered_json;

namespace {

// dump substitutes U+FFFD for invalid UTF-8 instead of throwing.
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
    // This is compact output without ASCII escaping, so non-ASCII characters stay raw UTF-8, which
    // is why the two line separators are escaped by hand.
    std::string text = request.dump(-1, ' ', false, replace_invalid);
    Secret body(with_html_escapes(text));
    Secret::wipe(text);
    // Every member is a string here, so get_ref cannot throw; this wipes the key and the code held
    // in the JSON tree.
    for (auto& member : request)
        Secret::wipe(member.get_ref<std::string&>());
    return body;
}

IssueResponse read_issue_response(std::string_view body)
{
    IssueResponse r;
    std::optional<bool> success;
    const JsonField fields[] = {{"Success", &success},
                                {"Certificate", &r.certificate},
                                {"Pkcs7", &r.pkcs7},
                                {"Error", &r.error}};
    // An unreadable body gives an all-zero response, with refused false too.
    if (!read_json_members(body, fields))
        return IssueResponse{};
    r.success = success.value_or(false);
    // A missing "Success" counts as no success, but only an explicit false counts as a refusal.
    r.refused = success == false;
    return r;
}

VersionResponse read_version_response(std::string_view body)
{
    VersionResponse r;
    const JsonField fields[] = {{"Success", &r.success},
                                {"Api", &r.api},
                                {"Ca", &r.ca},
                                {"Error", &r.error},
                                {"Messages", &r.messages}};
    return read_json_members(body, fields) ? r : VersionResponse{};
}

std::string issue_error_text(const std::string& error, std::string_view username)
{
    const std::string user(username);
    // The texts are built with this username, so an error naming another user passes through
    // unchanged.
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
