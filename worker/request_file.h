#pragma once
// Requests saved for future use: the PEM text in a file named by the key ID, in
// a directory named by the token's serial number, both under the working folder.

#include "worker/base/bytes.h"

#include <optional>
#include <string>

// Why the token serial cannot name the request directory, or nullopt when it can.
// The serial comes from the token, so it must not reach outside the working
// folder or hold what Windows forbids in a file name. An empty serial is fine:
// the file then goes into the working folder itself.
std::optional<std::string> request_directory_problem(const std::string& token_serial);

// Why a request could not be saved.
struct RequestFileFailure {
    std::string reason;
    // A file that was not written whole is removed; when even that failed, why.
    // A request file on the disk may yet be sent, so its key pair must stay.
    std::optional<std::string> left_behind;
};

// Writes the PEM text as <serial>/<key ID in hex>, creating the directory when
// nothing of that name exists and replacing an earlier file. Gives the failure,
// or nullopt once the whole text has reached the disk.
std::optional<RequestFileFailure> save_request_file(const std::string& token_serial, const Bytes& key_id,
                                                    const std::string& pem);
