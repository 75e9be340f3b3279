// The CA service's JSON answers: the issue response and the version response as
// the worker reads them, the text the user sees for the service's error, and the
// issue request written from arbitrary field values. The whole input is the body;
// read as pieces it also gives the username and the request's values.

#include "fuzz_input.h"

#include "worker/net/ca_messages.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool valid_utf8(const std::string& text)
{
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const IssueResponse issue = read_issue_response(body);
    const VersionResponse version = read_version_response(body);
    // Both records read the same member, whatever else the body holds.
    check(issue.success == version.success && issue.error == version.error);

    FuzzInput input(data, size);
    const std::string username = input.text();
    // The user sees the service's text itself or one of the two recognised meanings.
    const std::string shown = issue_error_text(issue.error, username);
    check(shown == issue.error || shown == "Λανθασμένος συνδυασμός username/enrollment code!" ||
          shown == "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!");

    const Secret api_key(input.text());
    const Secret code(input.text());
    const std::string pkcs10 = input.text();
    const Secret request = issue_request_body(api_key, code, pkcs10, username);
    // Whatever the values, the request is one JSON object of the four members,
    // with none of the characters that an HTML-minded peer would misread.
    const nlohmann::json parsed = nlohmann::json::parse(request.reveal());
    check(parsed.is_object() && parsed.size() == 4);
    for (const char* name : {"APIKey", "EnrollmentCode", "PKCS10", "Username"})
        check(parsed.contains(name) && parsed[name].is_string());
    check(request.reveal().find_first_of("<>&") == std::string::npos);
    // Valid UTF-8 travels unchanged.
    if (valid_utf8(pkcs10))
        check(parsed["PKCS10"] == pkcs10);
    if (valid_utf8(username))
        check(parsed["Username"] == username);
    return 0;
}
