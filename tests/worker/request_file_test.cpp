/*
 * Tests save_request_file and the saveCSR command. The request goes into a folder named by the
 * token serial under the working directory, in a file named by the key identifier in hex, with
 * owner-only modes. Serials that cannot name a folder, or folders blocked by other entries, fail
 * with a reason and leave the tree as it was. On a FUSE mount whose sync fails, the worker removes
 * the written file and keeps the key pair unsent; if the removal fails too, the pair is marked
 * out.
 */
#include "worker/request_file.h"

#include "fixtures/ca_service/python_service.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "protocol/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";

// Sets the process umask for the guard's lifetime and puts back the earlier mask, which ::umask
// returned, when the guard is destroyed. Copying is deleted so that only one guard restores that
// mask.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

// Returns the permission bits together with the setuid, setgid and sticky bits (07777), without
// the file type. If stat fails, the zeroed struct gives 0.
mode_t permissions(const fs::path& path)
{
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}

TEST(RequestFile, SavingTwiceLeavesOneFileWithTheLastText)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    // With a umask of 0, the 0700 and 0600 checks below show the modes the save asks for itself,
    // not modes that a mask cut down.
    UmaskGuard umask(0);
    // The first save writes a longer text. If the second save did not truncate the file, the tail
    // of the first text would remain after pem.
    const std::string longer = pem + "\nlonger text that the second save must not leave behind";
    ASSERT_EQ(save_request_file("TOKEN 0042", key_id, longer), std::nullopt);
    ASSERT_EQ(save_request_file("TOKEN 0042", key_id, pem), std::nullopt);

    // Exactly one folder and one file may exist, so no temporary file or second copy may be left
    // by the two saves.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"TOKEN 0042", "TOKEN 0042/001a2b3c4d5e6f70"}));
    EXPECT_EQ(read_file(dir.path() / "TOKEN 0042" / "001a2b3c4d5e6f70"), pem);
    // Even with no umask at all, only the user can read or list them.
    EXPECT_EQ(permissions(dir.path() / "TOKEN 0042"), 0700u);
    EXPECT_EQ(permissions(dir.path() / "TOKEN 0042" / "001a2b3c4d5e6f70"), 0600u);
}

TEST(RequestFile, AnExistingDirectoryIsUsedAsItIs)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    fs::create_directory(dir.path() / "T1");
    // The folder starts at 0700, and the check at the end shows the save left it that way.
    fs::permissions(dir.path() / "T1", fs::perms::owner_all);
    ASSERT_EQ(save_request_file("T1", key_id, pem), std::nullopt);
    EXPECT_EQ(read_file(dir.path() / "T1" / "001a2b3c4d5e6f70"), pem);
    EXPECT_EQ(permissions(dir.path() / "T1"), 0700u);
}

TEST(RequestFile, EmptySerialSavesInTheWorkingFolder)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    // With an empty serial there is no request folder, and the file lands directly in the working
    // directory.
    ASSERT_EQ(save_request_file("", key_id, pem), std::nullopt);
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"001a2b3c4d5e6f70"});
    EXPECT_EQ(read_file(dir.path() / "001a2b3c4d5e6f70"), pem);
}

TEST(RequestFile, PlainFileNamedLikeTheSerialFailsTheSave)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    std::ofstream(dir.path() / "T1") << "not a directory";
    std::optional<RequestFileFailure> failure = save_request_file("T1", key_id, pem);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "the request folder T1 is not a directory");
    // The save fails, but the plain file in the way keeps its text.
    EXPECT_EQ(read_file(dir.path() / "T1"), "not a directory");
}

TEST(RequestFile, SerialsThatCannotNameADirectoryWriteNothing)
{
    TempDir dir;
    fs::create_directory(dir.path() / "work");
    // The save runs in a subfolder, so a serial such as "../x" that escaped the working directory
    // would show up as an extra entry in dir's tree.
    CwdGuard cwd(dir.path() / "work");
    // These serials contain path separators, the dot names, control characters, and characters
    // that Windows forbids in file names.
    for (std::string serial : {"../x", "..", ".", "a/b", "/abs", "a\\b", "a:b", "tab\t", "nl\n", "del\x7f", "a<b",
                               "a>b", "a\"b", "a|b", "a?b", "a*b"}) {
        std::optional<RequestFileFailure> failure = save_request_file(serial, key_id, pem);
        ASSERT_TRUE(failure) << serial;
        // The reason that save_request_file reports is the same text that
        // request_directory_problem gives for the serial.
        EXPECT_EQ(failure->reason, request_directory_problem(serial)) << serial;
        EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"work"}) << serial;
    }
    // These are accepted: a blank inside, a leading dot, non-ASCII letters, and underscore, dash
    // and dot.
    for (std::string serial : {"ABC123", "a b", ".x", "Σειρά", "a_b-c.d"})
        EXPECT_EQ(request_directory_problem(serial), std::nullopt) << serial;
}

TEST(RequestFile, SaveCsrReportsSavedOrFailed)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    {
        LogCapture log;
        WorkerHarness w;
        w.worker.token_serial = "T1";
        w.worker.key_id = key_id;
        w.worker.pkcs10 = pem;
        w.worker.handle_command(command::saveCSR);
        EXPECT_EQ(w.messages(), std::vector<std::string>{"csrSaved"});
        EXPECT_EQ(log.messages(), "Saving CSR\n");
        EXPECT_EQ(read_file(dir.path() / "T1" / "001a2b3c4d5e6f70"), pem);
    }
    // Folders that take no request file (the tests may run as root, whom no
    // permission bits stop): the failure dialog's details name the folder, the file
    // and the cause.
    struct Blocked {
        std::string serial;
        std::function<void()> plant;
        std::string error;
    };
    const Blocked cases[] = {
        {"T2", [&] { std::ofstream(dir.path() / "T2") << "in the way"; }, "the request folder T2 is not a directory"},
        {"T3", [&] { fs::create_directories(dir.path() / "T3" / "001a2b3c4d5e6f70"); },
         "cannot open T3/001a2b3c4d5e6f70"},
    };
    for (const Blocked& c : cases) {
        c.plant();
        LogCapture log;
        WorkerHarness w;
        w.worker.token_serial = c.serial;
        w.worker.key_id = key_id;
        w.worker.pkcs10 = pem;
        w.worker.handle_command(command::saveCSR);
        const std::vector<std::string> answer = w.messages();
        ASSERT_EQ(answer.size(), 6u) << c.serial;
        EXPECT_EQ(answer[0], "failureDetails");
        const std::string details = "Φάκελος: " + (fs::current_path() / c.serial).string() +
                                    "\nΑρχείο: 001a2b3c4d5e6f70\nΑιτία: " + c.error;
        // The check uses starts_with because the details may add the system's error text after the
        // cause.
        EXPECT_TRUE(answer[1].starts_with(details)) << answer[1];
        EXPECT_EQ(std::vector<std::string>(answer.begin() + 2, answer.end()),
                  (std::vector<std::string>{"opFailed", "3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                                            "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."}));
        EXPECT_TRUE(log.messages().starts_with("Saving CSR\nCSR saving failed\n" + c.error)) << log.messages();
    }
}

// A folder whose file system takes every write but fails the sync, as a full network
// share may: the request is not reported saved, and the file that the disk may not
// keep is removed, so that the key pair is left to go with the run. A file that
// cannot be removed either may yet be sent: its key pair stays. The folder is a
// FUSE mount, which needs /dev/fuse and the right to mount.
TEST(RequestFile, ARequestTheDiskDidNotKeepIsNotReportedSavedNorLeftBehind)
{
    // The FUSE mount needs both a usable /dev/fuse and root, so without either the test is skipped
    // instead of failing.
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0)
        GTEST_SKIP() << "mounting a FUSE folder needs /dev/fuse and root";
    struct Case {
        bool unlink_fails;
        std::string log_end;
        PKCS11Worker::PairStanding standing;
    };
    // If the removal succeeds, the pair stays unsent. If the removal fails, the pair becomes out
    // and the log gains the removal error.
    const Case cases[] = {
        {false, "", PKCS11Worker::PairStanding::unsent},
        {true, "cannot remove T1/001a2b3c4d5e6f70: Input/output error\n", PKCS11Worker::PairStanding::out},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "backing");
        fs::create_directories(dir.path() / "mounted");
        std::vector<std::string> arguments{(dir.path() / "backing").string(), (dir.path() / "mounted").string(),
                                           (dir.path() / "ready").string()};
        if (c.unlink_fails)
            arguments.push_back("--unlink-fails");
        std::optional<PythonService> fs_process;
        try {
            fs_process.emplace(fs::path(fixtures_dir) / "fsync_failing" / "fsync_failing_fs.py", arguments,
                               dir.path() / "ready", dir.path() / "fs.log");
        } catch (const std::exception& e) {
            // When the service cannot be started, the mount could not be made, so the case is
            // skipped instead of failing.
            GTEST_SKIP() << "the FUSE folder could not be mounted: " << e.what();
        }
        // This guard is declared after fs_process, so it is destroyed first and detaches the mount
        // lazily before fs_process goes away.
        struct Unmount {
            fs::path point;
            ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
        } unmount{dir.path() / "mounted"};
        {
            // The scope ends before the backing folder is inspected, so the working directory is
            // back on the temporary tree by then.
            CwdGuard cwd(dir.path() / "mounted");
            LogCapture log;
            WorkerHarness w;
            w.worker.token_serial = "T1";
            w.worker.key_id = key_id;
            w.worker.pkcs10 = pem;
            w.worker.pair_id = key_id;
            // The pair's id matches the request's key id and the pair starts unsent, so the failed
            // save has a pair whose standing it may change.
            w.worker.pair_standing = PKCS11Worker::PairStanding::unsent;
            w.worker.handle_command(command::saveCSR);
            const std::vector<std::string> answer = w.messages();
            ASSERT_EQ(answer.size(), 6u) << log.messages();
            EXPECT_EQ(answer[0], "failureDetails");
            EXPECT_EQ(std::vector<std::string>(answer.begin() + 2, answer.end()),
                      (std::vector<std::string>{"opFailed", "3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                                                "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."}));
            EXPECT_EQ(log.messages(), "Saving CSR\nCSR saving failed\n"
                                      "cannot write T1/001a2b3c4d5e6f70: fsync: Input/output error\n" + c.log_end);
            EXPECT_EQ(w.worker.pair_standing, c.standing) << c.unlink_fails;
        }
        // The bytes did reach the file, and only the sync failed; it is gone unless
        // removing it failed too.
        const fs::path file = dir.path() / "backing" / "T1" / "001a2b3c4d5e6f70";
        EXPECT_EQ(fs::exists(file), c.unlink_fails);
        if (c.unlink_fails) {
            EXPECT_EQ(read_file(file), pem);
        }
    }
}
