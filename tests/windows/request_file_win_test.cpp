// Request files as Windows names them: the serial's directory and the key ID's file
// joined by a backslash, under the working folder.

#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/request_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const Bytes key_id{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

}

TEST(WindowsRequestFile, SavedAsSerialBackslashKeyId)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    ASSERT_EQ(save_request_file("0123456789abcdef", key_id, pem + "an earlier, longer text"), std::nullopt);
    ASSERT_EQ(save_request_file("0123456789abcdef", key_id, pem), std::nullopt);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"0123456789abcdef", "0123456789abcdef\\001a2b3c4d5e6f70"}));
    // Written in binary mode: the PEM's line feeds stay single bytes.
    EXPECT_EQ(read_file(dir.path() / "0123456789abcdef" / "001a2b3c4d5e6f70"), pem);
}

TEST(WindowsRequestFile, FileInTheWayOfTheFolderIsNamed)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    std::ofstream(dir.path() / "T2") << "in the way";
    LogCapture log;
    WorkerHarness w;
    w.worker.token_serial = "T2";
    w.worker.key_id = key_id;
    w.worker.pkcs10 = pem;
    w.worker.handle_command(command::saveCSR);
    // The details name the folder as Windows writes it, the file and the cause.
    std::vector<std::string> expected{message::failureDetails,
                                      "Φάκελος: " + (dir.path() / "T2").string() +
                                          "\nΑρχείο: 001a2b3c4d5e6f70\nΑιτία: the request folder T2 is not a directory"};
    for (const std::string& part : op_failed("3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                                             "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."))
        expected.push_back(part);
    EXPECT_EQ(w.messages(), expected);
    EXPECT_EQ(log.messages(), "Saving CSR\nCSR saving failed\nthe request folder T2 is not a directory\n");
}

// Windows would open the device instead of a directory: the console, the null device,
// a serial port. The serial check refuses these names before Windows sees them.
TEST(WindowsRequestFile, DeviceNamesNeverReachTheFileSystem)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    for (std::string serial : {"CON", "NUL", "nul.txt", "COM1", "LPT1", "AUX", "PRN", "CONOUT$"}) {
        LogCapture log;
        WorkerHarness w;
        w.worker.token_serial = serial;
        w.worker.key_id = key_id;
        w.worker.pkcs10 = pem;
        w.worker.handle_command(command::saveCSR);
        const std::vector<std::string> answer = w.messages();
        // The details end with the cause; the report follows them.
        ASSERT_EQ(answer.size(), 6u) << serial;
        EXPECT_EQ(answer[0], message::failureDetails) << serial;
        EXPECT_TRUE(answer[1].ends_with("\nΑρχείο: 001a2b3c4d5e6f70\nΑιτία: " + *request_directory_problem(serial)))
            << answer[1];
        EXPECT_EQ(std::vector<std::string>(answer.begin() + 2, answer.end()),
                  op_failed("3", "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού",
                            "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."))
            << serial;
        EXPECT_EQ(log.messages(), "Saving CSR\nCSR saving failed\n" + *request_directory_problem(serial) + "\n") << serial;
        EXPECT_TRUE(fs::is_empty(dir.path())) << serial;
    }
}
