#pragma once
// The details of a failure dialog: what failed, in plain Greek, for the person in
// front of it. Never a secret: no PIN, code, API key, proxy password or URL query.

#include "worker/pkcs11/cryptoki.h"

#include <string>
#include <string_view>

struct HttpsResult;

// The service's host and the kind of transport failure, with libcurl's own
// description (which never holds the query or a proxy's password).
std::string transport_details(std::string_view host, const HttpsResult& result);

// The service's host and the HTTP status of an answer that was not the service's own.
std::string answer_details(std::string_view host, const HttpsResult& result);

// The PKCS#11 function that the token refused and the name of its return value.
std::string token_details(std::string_view function, CK_RV rv);

// The folder and file that a request could not be saved into, and why.
std::string save_details(const std::string& folder, const std::string& file, const std::string& cause);
