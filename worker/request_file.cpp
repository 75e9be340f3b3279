#include "worker/request_file.h"

#include "worker/base/hex_text.h"
#include "worker/platform/platform.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Windows opens a device instead of a directory for these names, in any letter case,
// with or without an extension ("NUL.txt" is the null device too), and it drops
// trailing blanks before it looks ("CON " is the console).
bool is_windows_device_name(std::string_view name)
{
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
    static constexpr std::array<std::string_view, 6> plain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end())
        return true;
    if (upper.rfind("COM", 0) != 0 && upper.rfind("LPT", 0) != 0)
        return false;
    // COM0-COM9 and LPT0-LPT9, and the superscript digits that Windows takes for 1, 2 and 3.
    std::string_view number = std::string_view(upper).substr(3);
    static constexpr std::array<std::string_view, 3> superscripts{"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
        || std::find(superscripts.begin(), superscripts.end(), number) != superscripts.end();
}

}

std::optional<std::string> request_directory_problem(const std::string& token_serial)
{
    if (token_serial == "." || token_serial == "..")
        return "the token serial \"" + token_serial + "\" cannot name a directory";
    if (is_windows_device_name(token_serial))
        return "the token serial \"" + token_serial + "\" names a Windows device";
    // Windows strips a trailing dot or blank, so the directory would get another name.
    if (!token_serial.empty() && (token_serial.back() == '.' || token_serial.back() == ' '))
        return "the token serial \"" + token_serial + "\" ends in a dot or a blank";
    for (char c : token_serial) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos)
            return std::string("the token serial holds a character that a directory name cannot hold");
    }
    return std::nullopt;
}

std::optional<RequestFileFailure> save_request_file(const std::string& token_serial, const Bytes& key_id,
                                                    const std::string& pem)
{
    if (auto problem = request_directory_problem(token_serial))
        return RequestFileFailure{*problem, std::nullopt};
    std::string path = hex_text(key_id);
    if (!token_serial.empty()) {
        if (platform::file_absent(token_serial))
            platform::make_directory(token_serial);
        // A folder planted under this name as a link would send the request elsewhere.
        if (std::optional<std::string> problem = platform::directory_problem(token_serial))
            return RequestFileFailure{"the request folder " + token_serial + " " + *problem, std::nullopt};
        path = token_serial + platform::path_separator + path;
    }
    std::string error;
    int fd = platform::open_truncate(path, error);
    if (fd < 0)
        return RequestFileFailure{"cannot open " + path + ": " + error, std::nullopt};
    std::optional<std::string> problem;
    if (!platform::write_all(fd, pem)) {
        platform::close_file(fd);
        problem = "cannot write " + path;
    } else if (std::optional<std::string> sync_problem = platform::sync_and_close(fd)) {
        // Reported saved only once the whole request is on the disk: a full disk or a
        // network folder may refuse it only now.
        problem = "cannot write " + path + ": " + *sync_problem;
    }
    if (!problem)
        return std::nullopt;
    // Part of a request, or one the disk may not keep, must not pass for a saved one.
    RequestFileFailure failure{*problem, std::nullopt};
    if (std::optional<std::string> not_removed = platform::remove_file(path))
        failure.left_behind = "cannot remove " + path + ": " + *not_removed;
    return failure;
}
