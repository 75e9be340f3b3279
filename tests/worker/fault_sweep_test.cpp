// Whole enrollments with one fault each. The worker runs on a SoftHSM2 token behind
// the recording test module and talks to the local CA service; the test plays the
// wizard: it sends each step's command, goes on at the step's answer, and on a
// failure report presses Retry, which repeats the step the wizard keeps in lastOp.
//
// A clean run of each of the three ways (issue, legacy RA, requests only) counts
// its PKCS#11 calls; then the n-th call of a run is failed, for each n. Every run
// must end in the failure dialog or in success, never leave the wizard waiting for
// an answer; Retry must then complete the enrollment; and every session opened must
// be closed, one by one or by the module's C_Finalize, once "restart" has run. The
// network side is swept the same way: the service drops the connection before its
// headers, within them, or within the body.
//
// The suite runs the short form: for each step of the run, the first call of each
// function in it. ORMELID_FULL_SWEEP=1 fails every call.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/pkcs11/module_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

using Strings = std::vector<std::string>;

enum class Route { issue, legacy_ra, requests_only };

const char* route_name(Route route)
{
    switch (route) {
    case Route::issue: return "issue";
    case Route::legacy_ra: return "legacy RA";
    case Route::requests_only: return "requests only";
    }
    return "";
}

// One step of the wizard: the command it sends and the answer that lets it go on.
struct Step {
    std::string command;
    Strings arguments;
    std::string success;
};

// The steps of one enrollment in order. The wizard keeps each of them in lastOp
// before it sends the command, so Retry of a failure report repeats that step.
std::vector<Step> steps_of(Route route)
{
    std::vector<Step> steps = {
        {"openSession", {"0"}, "sessionOpened"},
        {"QSCDLogin", {"1234"}, "loginSuccess"},
        {"keygen", {"ECDSA", "P-256", "s"}, "keysGenerated"},
        {"genCSR", {}, "csrGenerated"},
    };
    switch (route) {
    case Route::issue:
        steps.push_back({"issueCertificate", {"sweep.user", "enrol-code"}, "certificateReceived"});
        steps.push_back({"importCertificate", {}, "certsImported"});
        break;
    case Route::legacy_ra:
        steps.push_back({"submitCSR", {"auth-code"}, "CSRsubmitted"});
        break;
    case Route::requests_only:
        steps.push_back({"saveCSR", {}, "csrSaved"});
        break;
    }
    return steps;
}

// How a run went.
struct RunOutcome {
    bool completed = false;
    int failures = 0;           // failure dialogs answered with Retry
    std::vector<Strings> reports;  // their "opFailed" messages, in order
    std::vector<std::string> details;  // the "failureDetails" that came with them
    std::string stuck;          // the step after which the wizard waits for ever, and what came
    std::string discovery;      // how the first page ended when no token was offered
    std::vector<std::size_t> call_marks;  // recorded calls after discovery and each step
};

class Enrollment {
public:
    explicit Enrollment(Route route) : route_(route), steps_(steps_of(route))
    {
        store_.init_token("sweep");
        h_.worker.api_key.set(Secret(std::string("sweep-api-key")));
        h_.worker.api_host.set(service_.host());
    }

    TestModule& module() { return module_; }
    const CaService& service() const { return service_; }

    // One enrollment as the wizard plays it, from the first page to "restart".
    // `on_failure` runs when a failure dialog shows, before Retry is pressed.
    RunOutcome run(const std::function<void()>& on_failure = [] {})
    {
        RunOutcome outcome;
        // A first page that finds no token shows its text; the user starts again
        // from a new first page.
        bool listed = false;
        for (int attempt = 0; attempt < 3 && !listed; ++attempt) {
            listed = discover(outcome);
            if (!listed)
                on_failure();
        }
        outcome.call_marks.push_back(module_.calls().size());
        if (!listed) {
            outcome.stuck = "the first page, which never listed the token";
            finish();
            return outcome;
        }
        std::size_t step = 0;
        while (step < steps_.size()) {
            const Step& s = steps_[step];
            h_.run(s.command, s.arguments);
            Strings answer = h_.messages();
            // A failure whose cause is known comes with its details, which say something.
            if (answer.size() == 6 && answer[0] == "failureDetails" && !answer[1].empty()) {
                outcome.details.push_back(answer[1]);
                answer.erase(answer.begin(), answer.begin() + 2);
            }
            if (answer == Strings{s.success}) {
                outcome.call_marks.push_back(module_.calls().size());
                ++step;
                continue;
            }
            if (answer.size() == 4 && answer[0] == "opFailed" && outcome.failures < 4) {
                ++outcome.failures;
                outcome.reports.push_back(answer);
                on_failure();
                continue;  // Retry: the same step again
            }
            outcome.stuck = s.command + " -> [" + join(answer) + "]";
            finish();
            return outcome;
        }
        outcome.completed = true;
        finish();
        return outcome;
    }

    // The sessions that the run opened and neither closed nor let go with C_Finalize.
    std::set<std::string> sessions_left_open() const
    {
        std::set<std::string> open;
        for (const RecordedCall& call : module_.calls()) {
            if (call.rv != CKR_OK)
                continue;
            if (call.function == "C_OpenSession")
                open.insert(call.field("session"));
            else if (call.function == "C_CloseSession")
                open.erase(call.field("session"));
            else if (call.function == "C_Finalize" || call.function == "C_CloseAllSessions")
                open.clear();
        }
        return open;
    }

    static std::string join(const Strings& strings)
    {
        std::string text;
        for (const std::string& s : strings)
            text += (text.empty() ? "" : "|") + s;
        return text;
    }

private:
    bool discover(RunOutcome& outcome)
    {
        h_.run("findPKCS11Lib");
        Strings answer = h_.messages();
        if (answer != Strings{"pkcs11libsFound"}) {
            outcome.discovery = join(answer);
            return false;
        }
        h_.run("findQSCD");
        answer = h_.messages();
        // The user picks the token from the list; without it in the list, there is
        // nothing to pick but a new first page.
        std::size_t index = 0;
        for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
            if (answer[i] != "QSCDFound")
                continue;
            if (answer[i + 1] == "sweep") {
                steps_[0].arguments = {std::to_string(index)};
                return true;
            }
            ++index;
        }
        outcome.discovery = join(answer);
        return false;
    }

    void finish() { h_.run("restart"); }

    Route route_;
    std::vector<Step> steps_;
    TempDir requests_dir_;
    CwdGuard cwd_{requests_dir_.path()};
    SoftHsmStore store_;
    TestModule module_;
    CaService service_;
    EnvGuard trust_ = service_.trust_root();
    EnvGuard proxy_upper_{"HTTPS_PROXY", std::nullopt};
    EnvGuard proxy_lower_{"https_proxy", std::nullopt};
    LogCapture log_;
    WorkerHarness h_{{test_module_path}};
};

// A failure the token could give for the call, as a module would answer it.
CK_RV representative_failure(const std::string& function)
{
    static const std::map<std::string, CK_RV> answers = {
        {"C_Initialize", CKR_GENERAL_ERROR},
        {"C_GetSlotList", CKR_DEVICE_ERROR},
        {"C_GetTokenInfo", CKR_DEVICE_REMOVED},
        {"C_OpenSession", CKR_TOKEN_NOT_PRESENT},
        {"C_Login", CKR_PIN_INCORRECT},
        {"C_GenerateKeyPair", CKR_DEVICE_MEMORY},
        {"C_CreateObject", CKR_DEVICE_MEMORY},
        {"C_Sign", CKR_DEVICE_ERROR},
        {"C_SignInit", CKR_KEY_HANDLE_INVALID},
    };
    const auto found = answers.find(function);
    return found != answers.end() ? found->second : CKR_DEVICE_ERROR;
}

void finalize_module()
{
    std::unique_ptr<ModuleContext> module = ModuleContext::create(test_module_path);
    ASSERT_TRUE(module);
    module->call(&CK_FUNCTION_LIST::C_Finalize, CK_VOID_PTR(nullptr));
    module->release();
}

bool full_sweep()
{
    const char* value = std::getenv("ORMELID_FULL_SWEEP");
    return value && std::string(value) == "1";
}

// The calls to fail: every one, or the first call of each function in each step.
std::vector<std::size_t> calls_to_fail(const std::vector<RecordedCall>& calls,
                                       const std::vector<std::size_t>& marks)
{
    std::vector<std::size_t> chosen;
    std::set<std::pair<std::size_t, std::string>> seen;
    for (std::size_t n = 0; n < calls.size(); ++n) {
        std::size_t step = 0;
        while (step < marks.size() && n >= marks[step])
            ++step;
        if (full_sweep() || seen.insert({step, calls[n].function}).second)
            chosen.push_back(n);
    }
    return chosen;
}

class FaultSweep : public ::testing::TestWithParam<Route> {};

TEST_P(FaultSweep, EachFailedCallEndsInTheFailureDialogAndRetryCompletes)
{
    Enrollment enrollment(GetParam());
    TestModule& module = enrollment.module();

    // The first run stores the CA certificate and loads what stays loaded; the
    // second is the one every faulted run repeats.
    ASSERT_TRUE(enrollment.run().completed);
    module.clear_record();
    const RunOutcome clean = enrollment.run();
    ASSERT_TRUE(clean.completed) << clean.stuck;
    const std::vector<RecordedCall> calls = module.calls();
    ASSERT_FALSE(calls.empty());
    std::cout << route_name(GetParam()) << ": " << calls.size() << " PKCS#11 calls\n";

    for (std::size_t n : calls_to_fail(calls, clean.call_marks)) {
        const std::string& function = calls[n].function;
        unsigned occurrence = 0;
        for (std::size_t i = 0; i <= n; ++i)
            occurrence += calls[i].function == function ? 1 : 0;
        const CK_RV rv = representative_failure(function);
        SCOPED_TRACE("call " + std::to_string(n + 1) + ": " + function + " #" + std::to_string(occurrence) +
                     " fails with " + std::to_string(rv));

        module.clear_record();
        module.fail(function, rv, occurrence);
        const RunOutcome outcome = enrollment.run();
        const std::set<std::string> open = enrollment.sessions_left_open();
        module.reset();
        // A C_Finalize failed by the test module never reached SoftHSM2, which then
        // stays initialized; the program's next discovery would pass it over (a
        // module that answers CKR_CRYPTOKI_ALREADY_INITIALIZED is skipped). The next
        // run starts from a module let go, as after a restart of the program.
        if (function == "C_Finalize")
            finalize_module();

        EXPECT_TRUE(outcome.completed) << "stuck at " << outcome.stuck << "; first page: " << outcome.discovery;
        EXPECT_LE(outcome.failures, 1) << "Retry failed again";
        EXPECT_TRUE(open.empty()) << open.size() << " session(s) left open, the first " << *open.begin();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, FaultSweep,
                         ::testing::Values(Route::issue, Route::legacy_ra, Route::requests_only),
                         [](const auto& info) {
                             switch (info.param) {
                             case Route::issue: return std::string("Issue");
                             case Route::legacy_ra: return std::string("LegacyRa");
                             case Route::requests_only: return std::string("RequestsOnly");
                             }
                             return std::string();
                         });

class NetworkSweep : public ::testing::TestWithParam<std::tuple<Route, std::string>> {};

TEST_P(NetworkSweep, DroppedConnectionEndsInTheFailureDialogAndRetryCompletes)
{
    const auto& [route, stage] = GetParam();
    Enrollment enrollment(route);
    const CaService& service = enrollment.service();
    service.set_control({{"drop", stage}});
    const RunOutcome outcome = enrollment.run([&] { service.set_control(nlohmann::json::object()); });

    EXPECT_TRUE(outcome.completed) << "stuck at " << outcome.stuck;
    // A connection dropped before the status is no response at all. One dropped in
    // the body leaves a response whose body is cut short: for the issue that is no
    // answer either, while the legacy RA, answering 200, counts as a submission.
    const std::string not_sent = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
    std::vector<Strings> expected;
    if (route == Route::issue)
        expected.push_back({"opFailed", "2", "Έκδοση πιστοποιητικού", not_sent});
    else if (stage != "within_body")
        expected.push_back({"opFailed", "2", "Υποβολή CSR", not_sent});
    EXPECT_EQ(outcome.reports, expected);
    // Each names the service's host and says that the request went out, with no answer
    // to read.
    ASSERT_EQ(outcome.details.size(), expected.size());
    for (const std::string& details : outcome.details)
        EXPECT_TRUE(details.starts_with("Διακομιστής: " + service.host() +
                                        "\nΑιτία: Το αίτημα στάλθηκε, αλλά η απάντηση της υπηρεσίας δεν ήταν "
                                        "δυνατό να διαβαστεί.\nΠεριγραφή: "))
            << details;
    EXPECT_TRUE(enrollment.sessions_left_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Stages, NetworkSweep,
                         ::testing::Combine(::testing::Values(Route::issue, Route::legacy_ra),
                                            ::testing::Values("before_headers", "within_headers",
                                                              "within_body")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Route::issue ? "Issue" : "LegacyRa") +
                                    "_" + std::get<1>(info.param);
                         });

}
