// The token serial names the request directory: the checks that hold on every platform,
// so that a serial good on one is good on the other.

#include "worker/request_file.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";

}

TEST(RequestDirectory, WindowsDeviceNamesAndTrailingDotsOrBlanksAreRefusedOnEveryPlatform)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    for (std::string serial : {"CON", "con", "PRN", "AUX", "NUL", "nul.txt", "NUL.tar.gz", "COM1", "com9", "COM0",
                               "LPT1", "lpt9.log", "CON .x", "CONIN$", "conout$", "COM\xC2\xB9", "LPT\xC2\xB3",
                               "x..", "TOKEN.", "TOKEN "}) {
        std::optional<RequestFileFailure> failure = save_request_file(serial, key_id, pem);
        ASSERT_TRUE(failure) << serial;
        EXPECT_EQ(failure->reason, request_directory_problem(serial)) << serial;
        EXPECT_TRUE(fs::is_empty(dir.path())) << serial;
    }
    EXPECT_EQ(request_directory_problem("NUL"), "the token serial \"NUL\" names a Windows device");
    EXPECT_EQ(request_directory_problem("x."), "the token serial \"x.\" ends in a dot or a blank");
    // Only the whole stem is a device: longer names, other numbers and names inside are fine.
    for (std::string serial : {"CONSOLE", "NULL", "COM10", "LPT", "COM", "AUXILIARY", "XCON", "A.CON", "COM1X",
                               "0123456789ABCDEF"})
        EXPECT_EQ(request_directory_problem(serial), std::nullopt) << serial;
}
