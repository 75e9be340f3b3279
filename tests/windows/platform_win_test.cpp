// The Windows twin of the platform layer, run as Windows runs it: file status with the
// three errors that mean "absent", the system's random source, the log opened for
// appending and shared with readers, and libraries loaded by path.

#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "worker/log.h"
#include "worker/platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>
#include <system_error>

TEST(WindowsPlatform, FileAbsentOnlyForTheThreeNotFoundErrors)
{
    TempDir dir;
    std::ofstream(dir.path() / "present.dll") << "x";
    std::filesystem::create_directory(dir.path() / "folder");
    const std::string base = dir.str() + "\\";
    struct Case {
        std::string path;
        DWORD error;  // what GetFileAttributesA leaves in GetLastError, 0 when it succeeds
        bool absent;
    };
    const std::vector<Case> cases{
        {base + "present.dll", 0, false},
        {base + "folder", 0, false},
        {base + "missing.dll", ERROR_FILE_NOT_FOUND, true},
        {base + "no-folder\\missing.dll", ERROR_PATH_NOT_FOUND, true},
        // Any other failure counts as present: the module is then tried and reported.
        {base + "wild*card.dll", ERROR_INVALID_NAME, false},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        bool found = GetFileAttributesA(c.path.c_str()) != INVALID_FILE_ATTRIBUTES;
        EXPECT_EQ(found ? 0 : GetLastError(), c.error) << c.path;
        EXPECT_EQ(platform::file_absent(c.path), c.absent) << c.path;
    }
    // A share on a host that does not answer gives ERROR_BAD_NETPATH on Windows; wine
    // answers every UNC path with ERROR_BAD_DEV_TYPE, so the errors are checked alone.
    for (DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH})
        EXPECT_TRUE(platform::status_error_means_absent(error)) << error;
    for (DWORD error : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_BAD_NET_NAME, ERROR_BAD_DEV_TYPE,
                        ERROR_INVALID_NAME, ERROR_NOT_READY})
        EXPECT_FALSE(platform::status_error_means_absent(error)) << error;
}

TEST(WindowsPlatform, SecureRandomFillsFromTheSystemSource)
{
    std::vector<std::uint8_t> first(64), second(64);
    ASSERT_TRUE(platform::secure_random(first));
    ASSERT_TRUE(platform::secure_random(second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<std::uint8_t>(64, 0));
    EXPECT_TRUE(platform::secure_random({}));
}

// The log is opened with CreateFileW for appending: earlier lines stay, and others may
// read (and write) the file while the program holds it open.
TEST(WindowsPlatform, LogAppendsAndStaysReadableWhileOpen)
{
    TempDir dir;
    const std::filesystem::path path = dir.path() / "keygen.log";
    std::ofstream(path, std::ios::binary) << "earlier line\n";
    ASSERT_EQ(logging::open(path.string()), "");
    logging::write("Trying PKCS#11 library", "C:\\Windows\\System32\\eTPKCS11.dll");
    std::string while_open = read_file(path);
    {
        std::ofstream other(path, std::ios::binary | std::ios::app);
        EXPECT_TRUE(other.is_open());
    }
    logging::close();
    EXPECT_TRUE(full_match(while_open, "earlier line\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                       "Trying PKCS#11 library C:\\\\Windows\\\\System32\\\\eTPKCS11.dll\n"))
        << while_open;
    EXPECT_EQ(read_file(path), while_open);
    // The reason in the system's own words, as it names a missing folder.
    EXPECT_EQ(logging::open((dir.path() / "no-folder" / "keygen.log").string()),
              std::system_category().message(ERROR_PATH_NOT_FOUND));
}

TEST(WindowsPlatform, TruncatingOpenReplacesTheWholeText)
{
    TempDir dir;
    const std::string path = (dir.path() / "request").string();
    std::ofstream(path, std::ios::binary) << "a longer text from before";
    std::string error;
    int fd = platform::open_truncate(path, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(platform::write_all(fd, "new\n"));
    platform::close_file(fd);
    // Binary mode: the line feed is written as it is, without a carriage return.
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(WindowsPlatform, LibrariesLoadByWindowsPathAndNeverByAMissingOne)
{
    void* library = platform::load_library(softhsm_module);
    ASSERT_NE(library, nullptr) << softhsm_module << ": error " << GetLastError();
    EXPECT_NE(platform::find_symbol(library, "C_GetFunctionList"), nullptr);
    EXPECT_EQ(platform::find_symbol(library, "C_NoSuchFunction"), nullptr);
    EXPECT_EQ(platform::load_library("C:\\no-such-folder\\eTPKCS11.dll"), nullptr);
    EXPECT_EQ(platform::find_symbol(nullptr, "C_GetFunctionList"), nullptr);
}
