/*
 * Checks four things about the log: the text of one entry, that open appends to an existing file
 * and write joins its values with blanks, the mode of a file that open creates, and the error text
 * open returns when the folder is missing.
 */
#include "fixtures/test_support.h"
#include "worker/log.h"

#include <gtest/gtest.h>


#include <sys/stat.h>

TEST(Log, EntryFormat)
{
    // 2026-12-16 19:43:08 UTC, shown in the local time zone of the test.
    EnvGuard tz("TZ", "UTC");
    // EnvGuard only changes the TZ variable; tzset makes the C library read it again, so the local
    // time in format_entry follows UTC and not the zone the test started in.
    tzset();
    EXPECT_EQ(logging::format_entry("Generating CSR", 1797450188), "2026/12/16 19:43:08 Generating CSR\n");
    // A message that already ends in a newline gets no second one.
    EXPECT_EQ(logging::format_entry("Found token a b c on slot 0\n", 1797450188),
              "2026/12/16 19:43:08 Found token a b c on slot 0\n");
    // An empty message at time 0 still gives the epoch stamp, one blank and the newline.
    EXPECT_EQ(logging::format_entry("", 0), "1970/01/01 00:00:00 \n");
}

TEST(Log, AppendsToTheFileAndJoinsValuesWithBlanks)
{
    TempDir dir;
    auto path = dir.path() / "keygen.log";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("earlier line\n", f);
        std::fclose(f);
    }
    // An empty string from open means success; any other text is the reason it failed.
    ASSERT_EQ(logging::open(path.string()), "");
    logging::write("Trying PKCS#11 library", "/usr/lib/x.so");
    logging::close();
    std::string text = read_file(path);
    EXPECT_TRUE(full_match(text, "earlier line\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                 "Trying PKCS#11 library /usr/lib/x.so\n"))
        << text;
}

TEST(Log, NewFileIsCreatedWithMode0640)
{
    TempDir dir;
    auto path = dir.path() / "keygen.log";
    // With a umask of 0 the mode on disk is exactly the mode open asks for, whatever umask the
    // test runner has; the old umask is put back right after the call.
    mode_t old = umask(0);
    std::string error = logging::open(path.string());
    umask(old);
    ASSERT_EQ(error, "");
    logging::close();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Log, UnwritableFolderGivesTheSystemsReason)
{
    // The returned text is the system's own message for the missing folder, with nothing added to
    // it.
    EXPECT_EQ(logging::open("/nonexistent-folder/keygen.log"), "No such file or directory");
}
