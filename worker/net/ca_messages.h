#pragma once
// The JSON bodies exchanged with the CA service.

#include "worker/base/secret.h"

#include <string>
#include <string_view>
#include <vector>

// The issue request: the members "APIKey", "EnrollmentCode", "PKCS10", "Username" in
// this order, compact, with <, >, &, U+2028 and U+2029 written as \u escapes and
// invalid UTF-8 replaced by U+FFFD. It carries credentials, hence a Secret.
Secret issue_request_body(const Secret& api_key, const Secret& enrollment_code,
                          std::string_view pkcs10, std::string_view username);

struct IssueResponse {
    bool success = false;
    std::string certificate;
    std::string pkcs7;
    std::string error;
    // "Success" was the boolean false: the body says that nothing was issued.
    bool refused = false;
};

struct VersionResponse {
    bool success = false;
    std::string api;
    std::string ca;
    std::string error;
    std::vector<std::string> messages;
};

// Only the first JSON value of a body is read; what follows it is ignored. Member
// names match in any letter case; a member of the wrong type leaves its field at
// zero while the others are taken; a body that is no JSON object gives all zeros.
IssueResponse read_issue_response(std::string_view body);
VersionResponse read_version_response(std::string_view body);

// The text the user sees for the service's "Error" text: the recognised texts for
// this username are put in the user's words, any other is shown as it is.
std::string issue_error_text(const std::string& error, std::string_view username);
