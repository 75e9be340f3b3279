#include "worker/request_file.h"

#include "worker/base/hex_text.h"
#include "worker/platform/platform.h"

#include <string_view>

std::optional<std::string> request_directory_problem(const std::string& token_serial)
{
    if (token_serial == "." || token_serial == "..")
        return "the token serial \"" + token_serial + "\" cannot name a directory";
    for (char c : token_serial) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos)
            return std::string("the token serial holds a character that a directory name cannot hold");
    }
    return std::nullopt;
}

std::optional<std::string> save_request_file(const std::string& token_serial, const Bytes& key_id,
                                             const std::string& pem)
{
    if (auto problem = request_directory_problem(token_serial))
        return problem;
    std::string path = hex_text(key_id);
    if (!token_serial.empty()) {
        if (platform::file_absent(token_serial))
            platform::make_directory(token_serial);
        // A folder planted under this name as a link would send the request elsewhere.
        if (std::optional<std::string> problem = platform::directory_problem(token_serial))
            return "the request folder " + token_serial + " " + *problem;
        path = token_serial + platform::path_separator + path;
    }
    std::string error;
    int fd = platform::open_truncate(path, error);
    if (fd < 0)
        return "cannot open " + path + ": " + error;
    bool written = platform::write_all(fd, pem);
    platform::close_file(fd);
    if (!written)
        return "cannot write " + path;
    return std::nullopt;
}
