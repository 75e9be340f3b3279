// The log file in a working folder that others can write: a link or anything but a
// file of the user's own under its name is refused, and left as it is.

#include "fixtures/test_support.h"
#include "worker/log.h"

#include <gtest/gtest.h>

#include <fstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(LogFile, LinksAndOtherFilesUnderItsNameAreRefused)
{
    // Each case plants something at the log's path and gives the exact text logging::open must
    // return for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path& log, const fs::path& victim)> plant;
        std::string error;
    };
    const Case cases[] = {
        {"link to a file", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); },
         "refusing to follow a symbolic link"},
        {"link to a file not made yet",
         [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", log); },
         "refusing to follow a symbolic link"},
        {"FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so one case's link or FIFO is never still there for the next.
        TempDir dir;
        const fs::path log = dir.path() / "keygen.log";
        const fs::path victim = dir.path() / "victim";
        std::ofstream(victim) << "another file\n";
        // The victim file is written before plant runs. The second case links to victim plus
        // ".new", a name that does not exist, so following that link would create it. An ASSERT
        // inside a lambda only returns from that lambda, so a failed mkfifo does not stop the
        // loop.
        c.plant(log, victim);
        EXPECT_EQ(logging::open(log.string()), c.error);
        // line and close are still called after a refused open; the two checks below then show
        // that no byte went through the link and no file was created by it.
        logging::line("a line that must not land anywhere");
        logging::close();
        EXPECT_EQ(read_file(victim), "another file\n");
        EXPECT_FALSE(fs::exists(victim.string() + ".new"));
    }
}

TEST(LogFile, AFileOfAnotherUserIsRefused)
{
    // Only root can hand a file to another user, so the test is skipped for everyone else.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    TempDir dir;
    const fs::path log = dir.path() / "keygen.log";
    std::ofstream(log) << "their line\n";
    ASSERT_EQ(::chown(log.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Mode 0666 lets anyone write the file, so a refusal can only come from who owns it and not
    // from its permissions.
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    EXPECT_EQ(logging::open(log.string()), "owned by another user");
    logging::line("a line that must not land there");
    logging::close();
    // The other user's line is still the whole file: nothing was appended to it.
    EXPECT_EQ(read_file(log), "their line\n");
}
