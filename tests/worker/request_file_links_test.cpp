// A working folder that others can write: whatever is planted under the names of the
// request folder or file, the request never lands anywhere else.

#include "worker/request_file.h"

#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
// This is key_id written as lower-case hex, two digits per byte (0x1a gives "1a"), and it is the
// file name that the expected reasons and messages use.
const std::string file_name = "001a2b3c4d5e6f70";
const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";

}

TEST(RequestFileLinks, WhatIsPlantedUnderTheRequestNamesIsRefusedAndLeftAlone)
{
    // Each case plants something under the request folder name T1 or under T1/file_name before the
    // save, and gives the exact reason the save must report for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path& work, const fs::path& elsewhere)> plant;
        std::string error;
    };
    const Case cases[] = {
        {"folder linked to another folder",
         [](const fs::path& work, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, work / "T1"); },
         "the request folder T1 is a symbolic link"},
        {"folder linked to a folder not made yet",
         [](const fs::path& work, const fs::path& elsewhere) {
             // The link's target does not exist, so a check that only follows the link would find
             // nothing there; the save must still refuse the folder because it is a link.
             fs::create_directory_symlink(elsewhere / "later", work / "T1");
         },
         "the request folder T1 is a symbolic link"},
        {"request file linked to another user's file",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_directory(work / "T1");
             // If the save followed this link it would overwrite the decoy victim file, which the
             // checks at the end read back.
             fs::create_symlink(elsewhere / "victim", work / "T1" / file_name);
         },
         "cannot open T1/" + file_name + ": refusing to follow a symbolic link"},
        {"request file linked to a file not made yet",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_directory(work / "T1");
             fs::create_symlink(elsewhere / "new", work / "T1" / file_name);
         },
         "cannot open T1/" + file_name + ": refusing to follow a symbolic link"},
        {"request file is a FIFO",
         [](const fs::path& work, const fs::path&) {
             fs::create_directory(work / "T1");
             // An ASSERT inside a void lambda returns only from the lambda, so a failed mkfifo
             // records a failure while the loop goes on to the save.
             ASSERT_EQ(::mkfifo((work / "T1" / file_name).c_str(), 0666), 0);
         },
         "cannot open T1/" + file_name + ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh temporary tree, so nothing planted by one case is still there for
        // the next.
        TempDir dir;
        const fs::path work = dir.path() / "work";
        const fs::path elsewhere = dir.path() / "elsewhere";
        fs::create_directory(work);
        fs::create_directory(elsewhere);
        std::ofstream(elsewhere / "victim") << "another user's file";
        // This decoy has the request file's own name, so a save redirected through a folder link
        // would land on it and change its text.
        std::ofstream(elsewhere / file_name) << "another user's file";
        c.plant(work, elsewhere);
        // The working directory changes only after planting, because the save resolves T1 relative
        // to the working directory.
        CwdGuard cwd(work);

        LogCapture log;
        WorkerHarness w;
        w.worker.token_serial = "T1";
        w.worker.key_id = key_id;
        w.worker.pkcs10 = pem;
        w.worker.handle_command(command::saveCSR);
        // The expected answer is six messages: the failure details, which name the folder's
        // absolute path, the file and the cause, followed by opFailed, code 3, a title and a text.
        EXPECT_EQ(w.messages(), (std::vector<std::string>{"failureDetails",
                                                      "Φάκελος: " + (fs::current_path() / "T1").string() +
                                                          "\nΑρχείο: " + file_name + "\nΑιτία: " + c.error,
                                                      "opFailed", "3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                                                      "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."}));
        EXPECT_EQ(log.messages(), "Saving CSR\nCSR saving failed\n" + c.error + "\n");

        // Nothing outside the working folder was made or changed.
        std::vector<std::string> outside;
        // This walks everything under elsewhere. A "later" or "new" entry made through a dangling
        // link, or any other new file, would show up next to the two decoys.
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
            outside.push_back(fs::relative(entry.path(), elsewhere).string());
        // The directory walk has no fixed order, so the names are sorted before they are compared.
        std::sort(outside.begin(), outside.end());
        EXPECT_EQ(outside, (std::vector<std::string>{file_name, "victim"}));
        EXPECT_EQ(read_file(elsewhere / "victim"), "another user's file");
        EXPECT_EQ(read_file(elsewhere / file_name), "another user's file");
    }
}
