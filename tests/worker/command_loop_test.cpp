#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/pkcs11worker.h"

#include <gtest/gtest.h>

#include <new>
#include <span>
#include <stdexcept>

using namespace std::chrono_literals;

TEST(CommandLoop, UnknownNamesAreLoggedAndTheirFollowersReadAsCommands)
{
    LogCapture log;
    WorkerHarness w;
    // "restart" with trailing characters is no command; the string after it is
    // then taken as a command of its own.
    w.commands->send("keygen");
    w.commands->send("bogus");
    w.commands->send("");
    w.commands->send("sew");
    w.worker.handle_command("restartX");
    w.worker.handle_command(w.commands->receive());  // "keygen" takes three arguments
    EXPECT_EQ(w.commands->size(), 0u);
    w.worker.handle_command("findqscd");
    // "keygen" ran with "bogus" as its key type, which it refuses without the token.
    EXPECT_EQ(log.messages(), "Unknown command restartX\nStarting key generation\nUnknown command findqscd\n");
    EXPECT_EQ(w.messages(), op_failed("3", "Αποτυχία δημιουργίας κλειδιών", "Άγνωστος αλγόριθμος."));
}

TEST(CommandLoop, EachCommandTakesExactlyItsArguments)
{
    struct Case {
        const char* name;
        std::size_t arguments;
    };
    for (Case c : {Case{"openSession", 1}, Case{"QSCDLogin", 1}, Case{"keygen", 3},
                   Case{"issueCertificate", 2}, Case{"submitCSR", 1}}) {
        WorkerHarness w;
        // Arguments that are not commands, then a marker that must stay in the channel.
        for (std::size_t i = 0; i < c.arguments; ++i)
            w.commands->send("arg");
        w.commands->send("marker");
        w.worker.candidate_modules.clear();
        w.worker.handle_command(c.name);
        EXPECT_EQ(w.commands->receive(), "marker") << c.name;
    }
}

TEST(CommandLoop, OpFailedCarriesIconTitleAndText)
{
    WorkerHarness w;
    w.worker.report_failure(3, "Αποτυχία σύνδεσης", "Λανθασμένο PIN!");
    EXPECT_EQ(w.messages(), op_failed("3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"));
}

TEST(CommandLoop, AnExceptionEndsOnlyItsCommandWithItsFailureReport)
{
    struct Case {
        bool (*source)(std::span<std::uint8_t>);
        std::string cause;
    };
    const Case cases[] = {
        {[](std::span<std::uint8_t>) -> bool { throw std::bad_alloc(); }, "std::bad_alloc"},
        {[](std::span<std::uint8_t>) -> bool { throw std::runtime_error("entropy source gone"); },
         "entropy source gone"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        WorkerHarness w;
        w.worker.random_source = c.source;
        w.run("keygen", {"RSA", "2048", "s"});
        EXPECT_EQ(w.messages(), op_failed("3", "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών."))
            << c.cause;
        EXPECT_EQ(log.messages(), "Starting key generation\nCommand keygen failed unexpectedly: " + c.cause + "\n");
        // The worker takes the next command as ever.
        w.run("findPKCS11Lib");
        EXPECT_EQ(w.messages(), std::vector<std::string>{"pkcs11libsNotFound"}) << c.cause;
    }
}

// The marker of a new run is answered once every command before it has been carried
// out: its answer comes after every message of those commands.
TEST(CommandLoop, NewRunIsAnsweredBehindTheAnswersOfEarlierCommands)
{
    WorkerHarness w;
    w.worker.candidate_modules.clear();
    w.run("findPKCS11Lib");
    w.run("restart");
    w.run("newRun");
    w.run("findPKCS11Lib");
    EXPECT_EQ(w.messages(), (std::vector<std::string>{"pkcs11libsNotFound", "runReady", "pkcs11libsNotFound"}));
}
