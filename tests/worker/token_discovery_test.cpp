#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "worker/platform/platform.h"
#include "worker/pkcs11/pkcs11_error.h"
#include "worker/pkcs11/token_info.h"
#include "fixtures/worker_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string comm_title = "Αποτυχία επικοινωνίας με την συσκευή";
const std::string comm_text = "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί";

struct PeerSlot {
    CK_SLOT_ID id;
    std::string label;  // empty for an uninitialized token
};

// The slots in the order pkcs11-tool lists them, with their token labels.
std::vector<PeerSlot> slots_by_pkcs11_tool()
{
    ProgramResult listing = run_program({"pkcs11-tool", "--module", softhsm_module, "--list-slots"});
    EXPECT_EQ(listing.status, 0) << listing.output;
    std::vector<PeerSlot> slots;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (auto slot = first_match(line, R"(^Slot \d+ \((0x[0-9a-f]+)\))"))
            slots.push_back({std::stoul((*slot)[1], nullptr, 16), ""});
        else if (auto label = first_match(line, R"(^\s+token label\s+: (.*)$)"))
            slots.back().label = (*label)[1];
    }
    return slots;
}

}

TEST(FindPkcs11Lib, ListsEveryCandidateThatIsNotAbsent)
{
    TempDir dir;
    const std::string present = (dir.path() / "present.so").string();
    std::ofstream(present) << "not even a library";
    const std::string missing = (dir.path() / "missing.so").string();
    const std::string below_a_file = present + "/module.so";
    // stat cannot resolve a symbolic link loop (ELOOP): the file may exist, so it counts.
    const std::string loop = (dir.path() / "loop.so").string();
    std::filesystem::create_symlink(dir.path() / "loop2.so", loop);
    std::filesystem::create_symlink(loop, dir.path() / "loop2.so");

    struct Case {
        std::vector<std::string> candidates;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {{missing}, {}},
        {{below_a_file}, {}},
        {{present}, {present}},
        {{loop}, {loop}},
        {{missing, present, below_a_file, loop}, {present, loop}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        WorkerHarness h(c.candidates);
        h.run("findPKCS11Lib");
        EXPECT_EQ(h.worker.pkcs11libs, c.listed);
        std::vector<std::string> expected{c.listed.empty() ? "pkcs11libsNotFound" : "pkcs11libsFound"};
        EXPECT_EQ(h.messages(), expected);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(FindPkcs11Lib, AFileInAFolderThatMayNotBeSearchedCountsAsPresent)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every folder; the symbolic link loop case covers a failing status query";
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "locked");
    const std::string module = (dir.path() / "locked" / "module.so").string();
    std::ofstream(module) << "x";
    std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::none);
    WorkerHarness h({module});
    h.run("findPKCS11Lib");
    std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::owner_all);
    EXPECT_EQ(h.worker.pkcs11libs, std::vector<std::string>{module});
}

TEST(FileAbsent, OnlyAMissingFileOrFolderIsAbsent)
{
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_TRUE(platform::file_absent((dir.path() / "none").string()));
    EXPECT_TRUE(platform::file_absent((dir.path() / "none" / "x").string()));
    EXPECT_TRUE(platform::file_absent((dir.path() / "file" / "x").string()));
    EXPECT_FALSE(platform::file_absent((dir.path() / "file").string()));
    EXPECT_FALSE(platform::file_absent(dir.str()));
}

TEST(TokenTexts, OnlyTrailingBlanksAndNulsAreRemoved)
{
    struct Case {
        std::string field;
        std::string text;
    };
    const Case cases[] = {
        {"label   ", "label"},
        {"two  inner  blanks  ", "two  inner  blanks"},
        {"    ", ""},
        {"", ""},
        {std::string("nul\0  ", 6), "nul"},
        {std::string("blank \0", 7), "blank"},
        {std::string("SW   TPM\0\0\0\0\0\0\0\0", 16), "SW   TPM"},
        {std::string("\0\0\0", 3), ""},
        {std::string("in\0side \0 ", 10), std::string("in\0side", 7)},
        {"tab\t ", "tab\t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_trailing_padding(reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()),
                  c.text);
    }
}

TEST(FindQscd, ReportsEveryTokenInSlotOrderAndOpensTheChosenOne)
{
    SoftHsmStore store;
    store.init_token("first token");
    store.init_token("second  token");
    const std::vector<PeerSlot> peer = slots_by_pkcs11_tool();
    ASSERT_EQ(peer.size(), 3u);  // the two tokens and SoftHSM2's free, uninitialized one

    LogCapture log;
    WorkerHarness h({softhsm_module});
    std::vector<std::vector<std::string>> found = h.discover();

    // The free slot is passed over, with a line that names it.
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(h.worker.tokens.size(), 2u);
    std::string expected_log = "Trying PKCS#11 library " + std::string(softhsm_module) + "\n";
    std::size_t listed = 0;
    for (const PeerSlot& slot : peer) {
        if (slot.label.empty()) {
            expected_log += "Passed over slot " + std::to_string(slot.id) + ": the token is not initialized\n";
            continue;
        }
        const std::size_t i = listed++;
        EXPECT_EQ(h.worker.tokens[i].slot, slot.id);
        EXPECT_EQ(h.worker.tokens[i].lib, softhsm_module);
        EXPECT_EQ(found[i][0], slot.label);
        EXPECT_EQ(found[i][1], "SoftHSM project");
        EXPECT_EQ(found[i][2], "SoftHSM v2");
        expected_log += "Found token " + found[i][0] + " SoftHSM project SoftHSM v2 on slot " +
                        std::to_string(slot.id) + "\n";
    }
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(log.messages(), expected_log);

    h.run("openSession", {"1"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.slot, h.worker.tokens[1].slot);
    EXPECT_EQ(h.worker.lib, softhsm_module);
    EXPECT_EQ(h.worker.label, found[1][0]);
    EXPECT_EQ(h.worker.token_serial, found[1][3]);
    EXPECT_NE(h.worker.session, CK_INVALID_HANDLE);
    EXPECT_NE(log.messages().find("Using PKCS#11 library " + std::string(softhsm_module) + "\nUsing token " +
                                  found[1][0] + " SoftHSM project SoftHSM v2 on slot " +
                                  std::to_string(h.worker.tokens[1].slot) + "\n"),
              std::string::npos)
        << log.messages();
}

// Tokens that cannot be logged into are not offered, and the log names each slot passed
// over with its reason: SoftHSM2's free slot (never initialized) and a token initialized
// with only a security officer's PIN.
TEST(FindQscd, BlankTokensArePassedOverWithTheReason)
{
    const std::string without_pin = "no user pin";
    struct Case {
        bool token_without_user_pin;
        bool ready_token;
        std::size_t listed;
    };
    const Case cases[] = {
        {false, false, 0},
        {true, false, 0},
        {true, true, 1},
        {false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.token_without_user_pin) + std::to_string(c.ready_token));
        SoftHsmStore store;
        if (c.token_without_user_pin) {
            // The free slot is the only one yet: pkcs11-tool initializes it without a user PIN.
            ProgramResult init = run_program({"pkcs11-tool", "--module", softhsm_module, "--init-token",
                                              "--label", without_pin, "--so-pin", "12345678"});
            ASSERT_EQ(init.status, 0) << init.output;
        }
        if (c.ready_token)
            store.init_token("ready");
        const std::vector<PeerSlot> peer = slots_by_pkcs11_tool();

        LogCapture log;
        WorkerHarness h({softhsm_module});
        std::vector<std::vector<std::string>> found = h.discover();
        std::string expected_log = "Trying PKCS#11 library " + std::string(softhsm_module) + "\n";
        for (const PeerSlot& slot : peer) {
            if (slot.label.empty())
                expected_log += "Passed over slot " + std::to_string(slot.id) + ": the token is not initialized\n";
            else if (slot.label == without_pin)
                expected_log += "Passed over slot " + std::to_string(slot.id) + ": the token has no user PIN\n";
            else
                expected_log += "Found token ready SoftHSM project SoftHSM v2 on slot " + std::to_string(slot.id) + "\n";
        }
        if (c.listed == 0)
            expected_log += "Couldn't find any tokens\n";
        EXPECT_EQ(log.messages(), expected_log);
        ASSERT_EQ(found.size(), c.listed);
        ASSERT_EQ(h.worker.tokens.size(), c.listed);
        if (c.listed) {
            EXPECT_EQ(found[0][0], "ready");
            h.run("openSession", {"0"});
            EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
            h.run("QSCDLogin", {"1234"});
            EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
        }
        h.worker.cleanup();
    }
}

TEST(FindQscd, TokenTextsKeepInnerBlanksAndAWholeSerial)
{
    SoftHsmStore store;
    store.init_token("  two  inner  blanks");
    WorkerHarness h({softhsm_module});
    std::vector<std::vector<std::string>> found = h.discover();
    ASSERT_FALSE(found.empty());
    // SoftHSM2 pads the label with blanks to 32 bytes and fills all 16 serial bytes.
    EXPECT_EQ(found[0][0], "  two  inner  blanks");
    EXPECT_EQ(found[0][3].size(), 16u);
    ProgramResult slots = run_program({"softhsm2-util", "--show-slots"});
    EXPECT_NE(slots.output.find("Serial number:    " + found[0][3]), std::string::npos) << slots.output;
}

// A module that pads its texts with NULs (tpm2-pkcs11's model): every text is reported,
// logged and kept without them.
TEST(FindQscd, TextsPaddedWithNulsAreReportedWithoutThem)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    const std::vector<std::uint8_t> model{'S', 'W', ' ', ' ', ' ', 'T', 'P', 'M'};
    module.token_text("label", {'t', 'p', 'm', ' ', 'l', 'a', 'b', 'e', 'l'})
        .token_text("manufacturer", {'I', 'B', 'M', ' '})
        .token_text("model", model)
        .token_text("serial", {'0', '0', '1'});
    LogCapture log;
    WorkerHarness h({test_module_path});
    std::vector<std::vector<std::string>> found = h.discover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (std::vector<std::string>{"tpm label", "IBM", "SW   TPM", "001"}));
    h.run("openSession", {"0"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.label, "tpm label");
    EXPECT_EQ(h.worker.token_serial, "001");
    const std::string slot = std::to_string(h.worker.slot);
    EXPECT_NE(log.messages().find("Found token tpm label IBM SW   TPM on slot " + slot + "\n"), std::string::npos)
        << log.messages();
    EXPECT_NE(log.messages().find("Using token tpm label IBM SW   TPM on slot " + slot + "\n"), std::string::npos)
        << log.messages();
}

// Passed over, and logged with the loader's own reason, which names the file.
TEST(FindQscd, AFileThatIsNoModuleIsPassedOverWithTheLoadersReason)
{
    TempDir dir;
    const std::string not_a_library = (dir.path() / "module.so").string();
    std::ofstream(not_a_library) << "x";
    LogCapture log;
    WorkerHarness h({not_a_library});
    h.run("findPKCS11Lib");
    h.run("findQSCD");
    EXPECT_EQ(h.messages(), (std::vector<std::string>{"pkcs11libsFound", "QSCDNotFound"}));
    EXPECT_TRUE(h.worker.tokens.empty());
    const std::string logged = log.messages();
    const std::string failed = "PKCS#11 module failed to load " + not_a_library + "\n" + not_a_library + ": ";
    EXPECT_EQ(logged.substr(0, failed.size()), failed) << logged;
    EXPECT_TRUE(full_match(logged.substr(std::min(failed.size(), logged.size())), "[^\n]+\nCouldn't find any tokens\n"))
        << logged;
}

TEST(FindQscd, ASlotWhoseTokenInfoFailsIsPassedOver)
{
    SoftHsmStore store;
    store.init_token("first token");
    store.init_token("second token");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.run("findPKCS11Lib");
    h.messages();
    module.fail("C_GetTokenInfo", CKR_DEVICE_ERROR, 1);
    h.run("findQSCD");

    std::vector<RecordedCall> infos = module.calls("C_GetTokenInfo");
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].rv, CKR_DEVICE_ERROR);
    // The second token is listed; SoftHSM2's free slot comes last and is passed over.
    ASSERT_EQ(h.worker.tokens.size(), 1u);
    EXPECT_EQ(std::to_string(h.worker.tokens[0].slot), infos[1].field("slot"));
    std::vector<std::string> strings = h.messages();
    EXPECT_EQ(std::count(strings.begin(), strings.end(), "QSCDFound"), 1);
    EXPECT_EQ(log.messages().find("slot " + infos[0].field("slot")), std::string::npos) << log.messages();
    EXPECT_NE(log.messages().find("Passed over slot " + infos[2].field("slot") + ": the token is not initialized\n"),
              std::string::npos)
        << log.messages();
}

TEST(FindQscd, AFailingSlotListYieldsNoToken)
{
    SoftHsmStore store;
    store.init_token("token");
    for (const char* phase : {"size", "value"}) {
        TestModule module;
        module.fail("C_GetSlotList", CKR_FUNCTION_FAILED, 0, phase);
        LogCapture log;
        WorkerHarness h({test_module_path});
        EXPECT_TRUE(h.discover().empty()) << phase;
        EXPECT_EQ(log.messages(), "Trying PKCS#11 library " + std::string(test_module_path) +
                                      "\nCouldn't find any tokens\n")
            << phase;
        // The page goes on looking through the module until the next command.
        EXPECT_NE(module.functions().back(), "C_Finalize") << phase;
        h.run("restart");
        EXPECT_EQ(module.functions().back(), "C_Finalize") << phase;
    }
}

// A reader plugged in between the count and the list: the list does not fit, and both
// are asked again, a few times.
TEST(FindQscd, AListThatNoLongerFitsIsAskedForAgain)
{
    SoftHsmStore store;
    store.init_token("token");
    struct Case {
        std::vector<unsigned> refused;  // the C_GetSlotList calls answered CKR_BUFFER_TOO_SMALL
        std::size_t found;              // the token (SoftHSM2's free slot is passed over), or none
        std::size_t calls;
    };
    const Case cases[] = {
        {{2}, 1, 4},
        {{2, 4, 6}, 1, 8},
        {{2, 4, 6, 8}, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused.size());
        TestModule module;
        for (unsigned call : c.refused)
            module.fail("C_GetSlotList", CKR_BUFFER_TOO_SMALL, call);
        WorkerHarness h({test_module_path});
        EXPECT_EQ(h.discover().size(), c.found);
        std::vector<RecordedCall> lists = module.calls("C_GetSlotList");
        ASSERT_EQ(lists.size(), c.calls);
        for (std::size_t i = 0; i < lists.size(); ++i)
            EXPECT_EQ(lists[i].field("list"), i % 2 ? "given" : "null") << i;
    }
}

TEST(FindQscd, AModuleThatFailsToInitializeIsPassedOverSilently)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    module.fail("C_Initialize", CKR_FUNCTION_FAILED);
    LogCapture log;
    // Both paths reach the same SoftHSM2 instance: the test module's refusal leaves it
    // uninitialized for the second path.
    WorkerHarness h({test_module_path, softhsm_module});
    std::vector<std::vector<std::string>> found = h.discover();
    EXPECT_EQ(found.size(), 1u);
    for (const Token& token : h.worker.tokens)
        EXPECT_EQ(token.lib, softhsm_module);
    EXPECT_EQ(log.messages().find(test_module_path), std::string::npos) << log.messages();
    EXPECT_EQ(log.messages().rfind("Trying PKCS#11 library " + std::string(softhsm_module) + "\n", 0), 0u)
        << log.messages();
    // No C_Finalize for a module whose C_Initialize failed.
    EXPECT_EQ(module.functions(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize"}));
}

TEST(FindQscd, ModulesAreFinalizedOnlyAfterEveryMessageWasSent)
{
    SoftHsmStore store;
    store.init_token("first token");
    store.init_token("second token");
    store.init_token("third token");
    TestModule module;
    // The real room of the message channel: one "QSCDFound" with its texts fills it.
    auto messages = std::make_shared<Channel>(message_channel_capacity);
    // The second path reaches the same SoftHSM2 instance, which the first has left
    // initialized while the discovery runs: it is passed over.
    LogCapture log;
    WorkerHarness h({test_module_path, softhsm_module});
    h.worker.slave = SendEnd(messages);
    h.run("findPKCS11Lib");
    ASSERT_EQ(messages->receive(), "pkcs11libsFound");

    std::thread discovery([&] { h.run("findQSCD"); });
    std::vector<std::string> taken;
    for (int group = 0; group < 3; ++group) {
        // Wait until the worker is blocked on a full channel, then look at the module.
        for (int i = 0; i < 500 && messages->size() < message_channel_capacity; ++i)
            std::this_thread::sleep_for(10ms);
        if (messages->size() != message_channel_capacity) {
            ADD_FAILURE() << "the worker sent no full group " << group;
            break;
        }
        // Before the last group the worker waits to send the next one.
        if (group < 2) {
            EXPECT_EQ(module.calls("C_Finalize").size(), 0u) << "group " << group;
        }
        for (std::size_t i = 0; i < message_channel_capacity; ++i)
            taken.push_back(messages->receive());
    }
    // Anything more would be a fault; take it so that the worker can end.
    while (auto more = messages->receive_for(500ms))
        taken.push_back(*more);
    discovery.join();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "QSCDFound"), 3);
    // The page's looks go on through the same module: it stays initialized.
    EXPECT_EQ(module.calls("C_Finalize").size(), 0u);
    for (const Token& token : h.worker.tokens)
        EXPECT_EQ(token.lib, test_module_path);
    EXPECT_EQ(log.messages().find("Trying PKCS#11 library " + std::string(softhsm_module)), std::string::npos);

    // The session then starts on a module that the page has let go.
    module.clear_record();
    h.worker.slave = SendEnd(h.message_channel);
    h.run("openSession", {"0"});
    EXPECT_EQ(module.functions().at(0), "C_Finalize");
    std::vector<RecordedCall> initialize = module.calls("C_Initialize");
    ASSERT_EQ(initialize.size(), 1u);
    EXPECT_EQ(initialize[0].rv, CKR_OK);
    EXPECT_EQ(initialize[0].field("flags"), "0x2");
    EXPECT_EQ(initialize[0].field("mutexes"), "null");
    EXPECT_EQ(initialize[0].field("reserved"), "null");
    std::vector<RecordedCall> open = module.calls("C_OpenSession");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].field("flags"), "0x6");
    EXPECT_EQ(open[0].field("application"), "null");
    EXPECT_EQ(open[0].field("notify"), "null");
    EXPECT_EQ(open[0].field("slot"), std::to_string(h.worker.tokens[0].slot));
}

TEST(OpenSession, AnIndexThatNamesNoTokenFailsWithoutReachingTheModule)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    WorkerHarness h({test_module_path});
    h.discover();
    h.worker.tokens.resize(2);  // the token and an entry of no module
    // The first command lets the page's module go.
    h.worker.stop_watching_tokens();
    module.clear_record();
    for (const char* index : {"", "x", "-1", "+1", " 1", "1x", "4294967296", "5", "2"}) {
        h.run("openSession", {index});
        EXPECT_EQ(h.messages(), op_failed("2", comm_title, comm_text)) << '"' << index << '"';
    }
    EXPECT_TRUE(module.calls().empty());
    EXPECT_FALSE(h.worker.pkcs11);
    EXPECT_EQ(h.worker.lib, "");
}

TEST(OpenSession, AModuleThatNoLongerLoadsReportsTheCommunicationFailure)
{
    LogCapture log;
    WorkerHarness h;
    h.worker.tokens = {Token{"/nonexistent/module.so", 7, {}, true}};
    h.run("openSession", {"0"});
    EXPECT_EQ(h.messages(), op_failed("2", comm_title, comm_text));
    EXPECT_FALSE(h.worker.pkcs11);
    // The loader's reason, in its own words.
    EXPECT_EQ(log.messages(), "PKCS#11 module failed to load /nonexistent/module.so\n"
                              "/nonexistent/module.so: cannot open shared object file: No such file or directory\n");
}

TEST(OpenSession, UnreadableTokenInfoReportsTheCommunicationFailure)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.discover();
    h.worker.label = "earlier label";
    h.worker.token_serial = "earlier serial";
    module.fail("C_GetTokenInfo", CKR_DEVICE_REMOVED);
    h.run("openSession", {"0"});
    EXPECT_EQ(h.messages(),
              token_refused("C_GetTokenInfo", "CKR_DEVICE_REMOVED (0x32)", op_failed("2", comm_title, comm_text)));
    EXPECT_TRUE(h.worker.pkcs11);
    EXPECT_EQ(h.worker.session, std::stoul(module.calls("C_OpenSession").at(0).field("session")));
    EXPECT_EQ(h.worker.label, "earlier label");
    EXPECT_EQ(h.worker.token_serial, "earlier serial");
    EXPECT_EQ(log.messages().substr(log.messages().rfind("Using")),
              "Using PKCS#11 library " + std::string(test_module_path) + "\n");
}

TEST(OpenSession, AFailedOpenIsReportedAtOnceWithItsCause)
{
    SoftHsmStore store;
    store.init_token("token");
    LogCapture log;
    TestModule module;
    WorkerHarness h({test_module_path});
    h.discover();
    module.clear_record();
    for (auto [rv, named] : {std::pair{CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED (0xE2)"},
                             std::pair{CKR_SESSION_COUNT, "CKR_SESSION_COUNT (0xB1)"},
                             std::pair{CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED (0x32)"}}) {
        SCOPED_TRACE(pkcs11_error_text(rv));
        LogCapture log;
        module.reset();
        module.fail("C_OpenSession", rv);
        h.run("openSession", {"0"});
        EXPECT_EQ(h.messages(), token_refused("C_OpenSession", named, op_failed("2", comm_title, comm_text)));
        EXPECT_EQ(h.worker.session, CK_INVALID_HANDLE);
        EXPECT_NE(log.messages().find("Using PKCS#11 library " + std::string(test_module_path) +
                                      "\nSession opening failed\n" + pkcs11_error_text(rv) + "\n"),
                  std::string::npos)
            << log.messages();
        EXPECT_TRUE(module.calls("C_GetTokenInfo").empty());
        module.clear_record();
    }
    // Retry: the module of the failed attempt is finalized before it is loaded again,
    // and this time the session opens.
    module.reset();
    h.run("openSession", {"0"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(module.functions().at(2), "C_Finalize");
    EXPECT_EQ(module.calls("C_Initialize").size(), 1u);
}

TEST(Login, WrongPinKeepsTheSessionOpenForARetry)
{
    SoftHsmStore store;
    store.init_token("token", "1234");
    LogCapture log;
    WorkerHarness h({softhsm_module});
    h.discover();
    h.run("openSession", {"0"});
    h.messages();
    const CK_SESSION_HANDLE session = h.worker.session;

    // SoftHSM2 tells that a wrong PIN was given: the next PIN dialog will warn.
    h.run("QSCDLogin", {"9999"});
    std::vector<std::string> wrong_pin{"pinStatus", "countLow"};
    const std::vector<std::string> failure =
        token_refused("C_Login", "CKR_PIN_INCORRECT (0xA0)", op_failed("3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"));
    wrong_pin.insert(wrong_pin.end(), failure.begin(), failure.end());
    EXPECT_EQ(h.messages(), wrong_pin);
    EXPECT_TRUE(h.worker.pin.empty());
    EXPECT_NE(log.messages().find("Attempting to login\nLogin failed\npkcs11: 0xA0: CKR_PIN_INCORRECT\n"),
              std::string::npos)
        << log.messages();

    h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
    EXPECT_EQ(h.worker.session, session);
    EXPECT_EQ(h.worker.pin.reveal(), "1234");
    EXPECT_NE(log.messages().find("Attempting to login\nSuccessfully logged in\n"), std::string::npos);

    // Only a successful login sets the PIN: a failed one after it leaves it in place.
    h.run("QSCDLogin", {"9999"});
    EXPECT_EQ(h.messages(), token_refused("C_Login", "CKR_USER_ALREADY_LOGGED_IN (0x100)",
                                          op_failed("3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ.")));
    EXPECT_EQ(h.worker.pin.reveal(), "1234");
    EXPECT_EQ(log.text().find("9999"), std::string::npos);
}

TEST(Login, AnyFailureButAWrongPinHasTheGeneralText)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.discover();
    h.run("openSession", {"0"});
    h.messages();
    module.fail("C_Login", CKR_PIN_LOCKED);
    h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(h.messages(), token_refused("C_Login", "CKR_PIN_LOCKED (0xA4)",
                                          op_failed("3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ.")));
    EXPECT_NE(log.messages().find("Login failed\npkcs11: 0xA4: CKR_PIN_LOCKED\n"), std::string::npos);
}

TEST(Login, PinBytesReachTheModuleAndAnEmptyPinIsANullPointer)
{
    SoftHsmStore store;
    store.init_token("token", "πιν1");
    TestModule module;
    WorkerHarness h({test_module_path});
    h.discover();
    h.run("openSession", {"0"});
    h.messages();
    const std::string session = std::to_string(h.worker.session);

    h.run("QSCDLogin", {""});
    const std::vector<std::string> refused = h.messages();
    EXPECT_EQ(refused.at(0), "failureDetails");
    EXPECT_EQ(refused.at(2), "opFailed");
    h.run("QSCDLogin", {"πιν1"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});

    std::vector<RecordedCall> logins = module.calls("C_Login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].field("pin"), "null");
    EXPECT_EQ(logins[0].field("length"), "0");
    EXPECT_EQ(logins[1].field("pin"), hex_of({0xCF, 0x80, 0xCE, 0xB9, 0xCE, 0xBD, 0x31}));
    EXPECT_EQ(logins[1].field("length"), "7");
    for (const RecordedCall& login : logins) {
        EXPECT_EQ(login.field("session"), session);
        EXPECT_EQ(login.field("user"), "1");
    }
}

TEST(Login, WithoutASessionFailsWithoutACrash)
{
    WorkerHarness h;
    h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(h.messages(), token_refused("C_Login", "CKR_CRYPTOKI_NOT_INITIALIZED (0x190)",
                                          op_failed("3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ.")));
}

TEST(Cleanup, LetsTheSessionAndModuleGoOnceAndThenReachesNothing)
{
    SoftHsmStore store;
    store.init_token("token");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});

    h.run("restart");  // before any session: nothing at all
    EXPECT_TRUE(module.calls().empty());

    ASSERT_EQ(h.open_token("token"), std::vector<std::string>{"loginSuccess"});
    const std::string session = std::to_string(h.worker.session);
    const std::string log_before = log.text();
    module.clear_record();

    h.run("restart");
    std::vector<RecordedCall> calls = module.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "C_Logout");
    EXPECT_EQ(calls[0].field("session"), session);
    EXPECT_EQ(calls[1].function, "C_CloseSession");
    EXPECT_EQ(calls[1].field("session"), session);
    EXPECT_EQ(calls[2].function, "C_Finalize");
    EXPECT_EQ(calls[2].field("reserved"), "null");
    ASSERT_TRUE(h.worker.pkcs11);
    EXPECT_TRUE(h.worker.pkcs11->released());
    EXPECT_EQ(std::to_string(h.worker.session), session);

    module.clear_record();
    h.run("restart");
    EXPECT_TRUE(module.calls().empty());
    EXPECT_TRUE(h.messages().empty());
    EXPECT_EQ(log.text(), log_before);
    // The token keeps its texts and the PIN for the next enrollment.
    EXPECT_EQ(h.worker.label, "token");
    EXPECT_EQ(h.worker.pin.reveal(), "1234");
}

// The PIN tries that the token reports: a warning before the PIN dialog, a locked
// token reported without one, and the flags read again after every failed login.
TEST(Login, ThePinTriesLeftAreToldBeforeEachPinDialog)
{
    SoftHsmStore store;
    store.init_token("token", "1234");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.discover();

    struct Case {
        CK_FLAGS flags;
        std::vector<std::string> opened;  // the messages of "openSession"
    };
    const std::vector<std::string> locked = op_failed("3", "Αποτυχία σύνδεσης", "Το PIN της ΕΔΔΥ έχει κλειδωθεί.");
    const Case cases[] = {
        {0, {"sessionOpened"}},
        {CKF_USER_PIN_COUNT_LOW, {"pinStatus", "countLow", "sessionOpened"}},
        {CKF_USER_PIN_FINAL_TRY, {"pinStatus", "finalTry", "sessionOpened"}},
        {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, {"pinStatus", "finalTry", "sessionOpened"}},
        {CKF_USER_PIN_LOCKED, locked},
        {CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED, locked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        module.reset();
        module.token_flags(c.flags);
        module.clear_record();
        h.run("openSession", {"0"});
        EXPECT_EQ(h.messages(), c.opened);
        EXPECT_TRUE(module.calls("C_Login").empty());
    }
    EXPECT_NE(log.messages().find("The token's user PIN is locked\n"), std::string::npos);

    // After a wrong PIN the token is asked again: SoftHSM2 itself now says that a wrong
    // PIN was given, and the recording module adds the last try, then the lock.
    module.reset();
    h.run("openSession", {"0"});
    ASSERT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    module.clear_record();
    h.run("QSCDLogin", {"9999"});
    const std::vector<std::string> wrong_pin =
        token_refused("C_Login", "CKR_PIN_INCORRECT (0xA0)", op_failed("3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"));
    std::vector<std::string> expected{"pinStatus", "countLow"};
    expected.insert(expected.end(), wrong_pin.begin(), wrong_pin.end());
    EXPECT_EQ(h.messages(), expected);
    EXPECT_EQ(module.functions(), (std::vector<std::string>{"C_Login", "C_GetTokenInfo"}));
    for (auto [flags, word] : {std::pair{CKF_USER_PIN_FINAL_TRY, "finalTry"}, std::pair{CKF_USER_PIN_LOCKED, "locked"}}) {
        module.token_flags(flags);
        h.run("QSCDLogin", {"9999"});
        expected = {"pinStatus", word};
        expected.insert(expected.end(), wrong_pin.begin(), wrong_pin.end());
        EXPECT_EQ(h.messages(), expected);
    }
    module.reset();
    h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
}

// A token whose user PIN must be changed before first use (a transport PIN): the
// login asks for a new PIN with the token's bounds, a new PIN that the token refuses
// is reported with its cause, and the accepted one is the PIN of the run, of later
// logins and of other programs.
TEST(Login, APinThatMustBeChangedIsChangedAndTheRunGoesOn)
{
    SoftHsmStore store;
    store.init_token("token", "1234");
    TestModule module;
    module.pin_to_be_changed();
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.discover();
    h.run("openSession", {"0"});
    ASSERT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});

    // SoftHSM2 takes PINs of 4 to 255 bytes.
    h.run("QSCDLogin", {"1234"});
    EXPECT_EQ(h.messages(), (std::vector<std::string>{"pinChangeRequired", "4", "255"}));
    EXPECT_TRUE(h.worker.pin.empty());
    EXPECT_NE(log.messages().find("Attempting to login\nThe token's user PIN must be changed before first use\n"),
              std::string::npos)
        << log.messages();

    struct Refusal {
        std::string new_pin;
        CK_RV injected;  // CKR_OK: SoftHSM2's own answer
        CK_RV rv;
        std::string text;
        std::string shown;  // in the failure dialog's details
    };
    const Refusal refusals[] = {
        {"12", CKR_OK, CKR_PIN_LEN_RANGE, "Η ΕΔΔΥ δεν δέχτηκε το νέο PIN.", "CKR_PIN_LEN_RANGE (0xA2)"},
        {"5678", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, "Απέτυχε η αλλαγή του PIN της ΕΔΔΥ.", "CKR_DEVICE_ERROR (0x30)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.new_pin);
        module.reset();
        module.pin_to_be_changed();
        if (r.injected != CKR_OK)
            module.fail("C_SetPIN", r.injected);
        const std::size_t before = log.messages().size();
        h.run("changePIN", {r.new_pin});
        EXPECT_EQ(h.messages(), token_refused("C_SetPIN", r.shown, op_failed("3", "Αποτυχία σύνδεσης", r.text)));
        EXPECT_EQ(log.messages().substr(before),
                  "Changing the user PIN\nPIN change failed\n" + pkcs11_error_text(r.rv) + "\n");
        EXPECT_TRUE(h.worker.pin.empty());
    }

    module.reset();
    module.pin_to_be_changed();
    module.clear_record();
    const std::string new_pin = "νέο5678";
    h.run("changePIN", {new_pin});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
    EXPECT_EQ(h.worker.pin.reveal(), new_pin);
    EXPECT_FALSE(h.worker.pin_to_change);
    std::vector<RecordedCall> changes = module.calls("C_SetPIN");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].field("session"), std::to_string(h.worker.session));
    EXPECT_EQ(changes[0].field("old"), hex_of({'1', '2', '3', '4'}));
    EXPECT_EQ(changes[0].field("new"), hex_of(std::vector<std::uint8_t>(new_pin.begin(), new_pin.end())));
    EXPECT_NE(log.messages().find("Successfully changed the user PIN\nSuccessfully logged in\n"), std::string::npos);
    EXPECT_EQ(log.text().find(new_pin), std::string::npos);

    // The token no longer asks for a change; other programs log in with the new PIN only.
    h.run("restart");
    EXPECT_EQ(store.run_list_objects("token", new_pin).status, 0);
    EXPECT_NE(store.run_list_objects("token", "1234").status, 0);
    h.run("openSession", {"0"});
    h.messages();
    h.run("QSCDLogin", {new_pin});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
}

// After the change the worker logs in with the new PIN: a module that keeps the
// expired login says so (CKR_USER_ALREADY_LOGGED_IN), one that logged the session
// out again takes the login, and either way the run's key pair is made.
TEST(Login, AfterAPinChangeTheWorkerLogsInWithTheNewPin)
{
    for (bool logs_out : {false, true}) {
        SCOPED_TRACE(logs_out ? "logged out after CKR_PIN_EXPIRED" : "still logged in");
        SoftHsmStore store;
        store.init_token("token", "1234");
        TestModule module;
        module.pin_to_be_changed(logs_out);
        LogCapture log;
        WorkerHarness h({test_module_path});
        h.discover();
        h.run("openSession", {"0"});
        h.messages();
        h.run("QSCDLogin", {"1234"});
        ASSERT_EQ(h.messages(), (std::vector<std::string>{"pinChangeRequired", "4", "255"}));
        module.clear_record();
        h.run("changePIN", {"5678"});
        EXPECT_EQ(h.messages(), std::vector<std::string>{"loginSuccess"});
        const std::vector<RecordedCall> calls = module.calls();
        auto set_pin = std::find_if(calls.begin(), calls.end(), [](const RecordedCall& c) { return c.function == "C_SetPIN"; });
        ASSERT_NE(set_pin, calls.end());
        auto login = std::find_if(set_pin, calls.end(), [](const RecordedCall& c) { return c.function == "C_Login"; });
        ASSERT_NE(login, calls.end());
        EXPECT_EQ(login->field("pin"), hex_of({'5', '6', '7', '8'}));
        EXPECT_EQ(login->rv, logs_out ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN);
        EXPECT_NE(log.messages().find("Successfully changed the user PIN\nSuccessfully logged in\n"),
                  std::string::npos)
            << log.messages();

        h.run("keygen", {"ECDSA", "P-256", "s"});
        EXPECT_EQ(h.messages(), std::vector<std::string>{"keysGenerated"});
    }
}

TEST(Login, ANewPinWithoutAnExpiredLoginChangesNothing)
{
    SoftHsmStore store;
    store.init_token("token", "1234");
    TestModule module;
    WorkerHarness h({test_module_path});
    ASSERT_EQ(h.open_token("token"), std::vector<std::string>{"loginSuccess"});
    module.clear_record();
    h.run("changePIN", {"56789"});
    EXPECT_EQ(h.messages(), op_failed("3", "Αποτυχία σύνδεσης", "Απέτυχε η αλλαγή του PIN της ΕΔΔΥ."));
    EXPECT_TRUE(module.calls("C_SetPIN").empty());
    EXPECT_EQ(h.worker.pin.reveal(), "1234");
}

// A PIN-pad reader: the wizard learns it before "sessionOpened", and every login waits
// for the keypad with a null PIN, whatever text came with the command. A wrong PIN on
// the keypad fails as a wrong PIN does, and the next login asks the keypad again.
TEST(Login, OnAPinPadReaderTheModuleGetsANullPin)
{
    SoftHsmStore store;
    store.init_token("token", "1234");
    TestModule module;
    module.protected_path("1234");
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.discover();
    h.run("openSession", {"0"});
    EXPECT_EQ(h.messages(), (std::vector<std::string>{"pinPad", "sessionOpened"}));
    EXPECT_NE(log.messages().find("The token takes the PIN on the reader's keypad\n"), std::string::npos);

    struct Case {
        std::string on_keypad;
        std::string sent;  // the PIN text of "QSCDLogin"
        std::vector<std::string> answer;
    };
    std::vector<std::string> wrong{"pinPadLogin", "pinStatus", "countLow"};
    for (const std::string& part :
         token_refused("C_Login", "CKR_PIN_INCORRECT (0xA0)", op_failed("3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!")))
        wrong.push_back(part);
    const Case cases[] = {
        {"9999", "", wrong},
        {"1234", "typed anyway", {"pinPadLogin", "loginSuccess"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_keypad);
        module.reset();
        module.protected_path(c.on_keypad);
        module.clear_record();
        h.run("QSCDLogin", {c.sent});
        EXPECT_EQ(h.messages(), c.answer);
        std::vector<RecordedCall> logins = module.calls("C_Login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].field("pin"), "null");
        EXPECT_EQ(logins[0].field("length"), "0");
        EXPECT_TRUE(h.worker.pin.empty());
    }
    EXPECT_EQ(log.text().find("typed anyway"), std::string::npos);
}

namespace {

// The folders of a SoftHSM2 store's tokens: removing one takes its token out.
std::set<std::filesystem::path> token_folders(const SoftHsmStore& store)
{
    std::set<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(store.path() / "tokens"))
        found.insert(entry.path());
    return found;
}

// The functions that the looks called since the record was last cleared, each once,
// in the order first called.
std::vector<std::string> functions_called(const TestModule& module)
{
    std::vector<std::string> called;
    for (const std::string& function : module.functions()) {
        if (std::find(called.begin(), called.end(), function) == called.end())
            called.push_back(function);
    }
    return called;
}

}

// While the first page shows, the worker looks at the modules of its search again and
// again, without initializing them afresh: each look asks the slot list (the slot
// events are a hint only, whatever the module answers), and reads a token's
// information only for a slot that is new or that the module told of an event for.
TEST(TokenWatch, ALookAsksTheSlotListAndReadsOnlySlotsThatChanged)
{
    SoftHsmStore store;
    store.init_token("first");
    store.init_token("second");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.worker.software_token_refresh = std::chrono::hours(1);
    ASSERT_EQ(h.discover().size(), 2u);
    // SoftHSM2 lists its tokens in an order of its own.
    const std::size_t second_index = h.worker.tokens[0].texts.label == "second" ? 0 : 1;
    const CK_SLOT_ID second = h.worker.tokens[second_index].slot;

    // A search reads every slot: the events queued until it ends tell nothing new
    // (OpenSC tells one for each token that its C_Initialize found), and the next
    // look reads no token.
    module.slot_event(second);
    h.run("findQSCD");
    h.messages();
    module.clear_record();
    h.worker.refresh_tokens();
    EXPECT_EQ(module.calls("C_GetTokenInfo").size(), 0u);

    // The events that the module tells, or not: the slot list is asked every time.
    struct Case {
        const char* what;
        CK_RV wait_answer;  // CKR_OK: SoftHSM2's own answer
        bool event_for_second;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> quiet{"C_WaitForSlotEvent", "C_GetSlotList"};
    const std::vector<std::string> read{"C_WaitForSlotEvent", "C_GetSlotList", "C_GetTokenInfo"};
    const Case cases[] = {
        {"the module's own answer", CKR_OK, false, quiet},
        {"no event", CKR_NO_EVENT, false, quiet},
        {"no events at all", CKR_FUNCTION_NOT_SUPPORTED, false, quiet},
        {"an event for the second token's slot", CKR_OK, true, read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        module.reset();
        if (c.wait_answer != CKR_OK)
            module.fail("C_WaitForSlotEvent", c.wait_answer);
        if (c.event_for_second)
            module.slot_event(second);
        module.clear_record();
        for (int look = 0; look < 3; ++look)
            h.worker.refresh_tokens();
        EXPECT_EQ(functions_called(module), c.calls);
        // One call a look: the list fits in the room of the last one.
        std::vector<RecordedCall> lists = module.calls("C_GetSlotList");
        ASSERT_EQ(lists.size(), 3u);
        for (const RecordedCall& list : lists) {
            EXPECT_EQ(list.field("present"), "1");
            EXPECT_EQ(list.field("list"), "given");
        }
        std::vector<RecordedCall> infos = module.calls("C_GetTokenInfo");
        ASSERT_EQ(infos.size(), c.event_for_second ? 1u : 0u);
        if (c.event_for_second) {
            EXPECT_EQ(infos[0].field("slot"), std::to_string(second));
        }
        EXPECT_EQ(h.messages(), std::vector<std::string>{});
    }

    // A slot still listed whose token cannot be read at one look keeps its entry, and is
    // read again at the next look.
    module.reset();
    module.slot_event(second);
    module.fail("C_GetTokenInfo", CKR_DEVICE_ERROR, 1);
    module.clear_record();
    h.worker.refresh_tokens();
    EXPECT_EQ(h.messages(), std::vector<std::string>{});
    h.worker.refresh_tokens();
    EXPECT_EQ(h.messages(), std::vector<std::string>{});
    std::vector<RecordedCall> infos = module.calls("C_GetTokenInfo");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].rv, CKR_DEVICE_ERROR);
    EXPECT_EQ(infos[1].rv, CKR_OK);
    ASSERT_EQ(h.worker.tokens.size(), 2u);
    EXPECT_TRUE(h.worker.tokens[second_index].present);
    h.run("openSession", {std::to_string(second_index)});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.label, "second");
    EXPECT_EQ(log.messages().find("Removed token"), std::string::npos) << log.messages();
}

// A token made or deleted by another program shows at the module's next C_Initialize
// (SoftHSM2 reads its store then). A module none of whose slots is removable is
// initialized afresh at the worker's pace, after it was asked whether a slot is a
// reader's; a module with a reader's slot never is, whatever the pace.
TEST(TokenWatch, OnlyAModuleWithoutAReaderIsInitializedAfreshAtItsPace)
{
    struct Case {
        const char* what;
        CK_FLAGS slot_flags;
        std::chrono::milliseconds pace;
        bool afresh;
    };
    const Case cases[] = {
        {"software token, pace reached", 0, std::chrono::milliseconds(0), true},
        {"software token, pace not reached", 0, std::chrono::hours(1), false},
        {"reader, pace reached", CKF_REMOVABLE_DEVICE, std::chrono::milliseconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoftHsmStore store;
        store.init_token("first");
        const std::filesystem::path first = *token_folders(store).begin();
        TestModule module;
        module.slot_flags(c.slot_flags);
        LogCapture log;
        WorkerHarness h({test_module_path});
        h.worker.software_token_refresh = c.pace;
        ASSERT_EQ(h.discover().size(), 1u);
        module.clear_record();

        store.init_token("second");
        h.worker.refresh_tokens();
        std::vector<std::string> found = h.messages();
        EXPECT_EQ(module.calls("C_Initialize").size(), c.afresh ? 1u : 0u);
        EXPECT_EQ(module.calls("C_Finalize").size(), c.afresh ? 1u : 0u);
        // Asked only once the pace is reached; a reader's slot is enough to stop.
        EXPECT_EQ(module.calls("C_GetSlotInfo").empty(), c.pace > std::chrono::milliseconds(0));
        if (!c.afresh) {
            EXPECT_EQ(found, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(found.size(), 5u);
        EXPECT_EQ(found[0], "QSCDFound");
        EXPECT_EQ(found[1], "second");
        std::filesystem::remove_all(first);
        h.worker.refresh_tokens();
        EXPECT_EQ(h.messages(), (std::vector<std::string>{"QSCDRemoved", "0"}));
        ASSERT_EQ(h.worker.tokens.size(), 2u);
        EXPECT_FALSE(h.worker.tokens[0].present);
        EXPECT_TRUE(h.worker.tokens[1].present);
        EXPECT_NE(log.messages().find("Removed token first "), std::string::npos) << log.messages();
        // The index of a token gone opens nothing; the page's modules are let go first,
        // finalized as often as the looks initialized them.
        h.run("openSession", {"0"});
        EXPECT_EQ(h.messages(), (std::vector<std::string>{"opFailed", "2", comm_title, comm_text}));
        EXPECT_EQ(module.calls("C_Finalize").size(), module.calls("C_Initialize").size() + 1);
    }
}

// A module initialized afresh may number its slots anew: a token listed before is the
// same entry on its new slot, and its index opens it there.
TEST(TokenWatch, ATokenOnASlotNumberedAnewKeepsItsEntry)
{
    SoftHsmStore store;
    store.init_token("first");
    store.init_token("second");
    TestModule module;
    LogCapture log;
    WorkerHarness h({test_module_path});
    h.worker.software_token_refresh = std::chrono::milliseconds(0);
    ASSERT_EQ(h.discover().size(), 2u);
    const std::vector<Token> before = h.worker.tokens;

    constexpr CK_SLOT_ID shift = 1000;
    module.slot_shift(shift);
    h.worker.refresh_tokens();
    EXPECT_EQ(h.messages(), std::vector<std::string>{});
    ASSERT_EQ(h.worker.tokens.size(), 2u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(h.worker.tokens[i].slot, before[i].slot + shift);
        EXPECT_EQ(h.worker.tokens[i].texts, before[i].texts);
        EXPECT_TRUE(h.worker.tokens[i].present);
    }
    h.run("openSession", {"1"});
    EXPECT_EQ(h.messages(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.label, before[1].texts.label);
    EXPECT_EQ(h.worker.slot, before[1].slot + shift);
    EXPECT_EQ(log.messages().find("Removed token"), std::string::npos) << log.messages();
}
