// Whole enrollments in the program's own windows, timed from inside: the real wizard
// and worker task, a SoftHSM2 token behind the recording test module, the local CA
// service over HTTPS. The bench only does what the user does: it picks the token,
// presses "Εκκίνηση" and answers the dialogs at once.
//
//   enrollment_bench OUT_FILE RUN[,RUN...]
//
// A run is a number: one enrollment with an RSA key of that length (0 for an ECDSA
// P-256 key), issued by the service and imported; or one of the runs with a service
// that answers with a huge text, which the program cuts to a page before it logs or
// shows it:
//   huge-error  an enrollment (ECDSA P-256) whose issue is refused with an "Error" of
//               4,000,000 characters: the wizard's box shows the cut text;
//   huge-api    with "Πληροφορίες" open, the host is changed in the options window and
//               the version query is answered with an "Api" of 3,900,000 characters.
// Each checks that the cut text was shown (painted) and that no log line holds more
// than a page, and gives up otherwise. Their line in OUT_FILE has the answer's size,
// the shown text's size, the time from the answer's arrival (the end of the HTTPS
// exchange) to the first paint of the text (to_shown), the GUI thread's longest stall
// from the arrival until a second after that paint (stall, own_stall), the process's resident memory as the run began and its
// peak during the run, in MiB, and the log's longest line in bytes.
//
// Per enrollment one line "key=value ..." goes to OUT_FILE:
//   wall       from the press of "Εκκίνηση" to the information box of the import
//   token      inside the module's calls (the test module's timestamps)
//   network    inside the HTTPS exchanges (curl's transfer handles, added to removed)
//   dialogs    while a modal dialog was up (the user's time)
//   ticks      while a message waited in the message channel for the poll tick
//   rest       the remainder: the worker's own work, the reactions, hand-overs
// and the GUI thread's longest stall (how late a 2 ms timer fired): overall, outside
// modal dialogs, and during the key pair generation (C_GenerateKeyPair); the "own_"
// figures leave out the time the thread waited for a CPU held by other programs.
// All times in milliseconds.

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/dialog_answerer.h"
#include "fixtures/pkcs11_test_module/test_module_control.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "fixtures/test_support.h"
#include "ui/settings/window.h"
#include "ui/options_fixture.h"
#include "ui/program/startup.h"
#include "worker/base/shown_text.h"
#include "worker/log.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using Nanos = std::int64_t;

namespace {

Nanos now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Interval {
    Nanos begin;
    Nanos end;
};

// Intervals noted from any thread.
class IntervalLog {
public:
    void begin(const void* key)
    {
        std::lock_guard lock(mutex_);
        open_[key] = now_ns();
    }
    void end(const void* key)
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(key);
        if (it == open_.end())
            return;
        done_.push_back({it->second, now_ns()});
        open_.erase(it);
    }
    void add(Interval interval)
    {
        std::lock_guard lock(mutex_);
        done_.push_back(interval);
    }
    std::vector<Interval> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }

private:
    std::mutex mutex_;
    std::map<const void*, Nanos> open_;
    std::vector<Interval> done_;
};

IntervalLog& network_log()
{
    static IntervalLog log;
    return log;
}

template <typename Function>
Function real_function(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}

// The worker's HTTPS client hands each transfer to a multi handle and takes it back
// when the transfer is over: these two calls, seen here on their way to libcurl,
// bracket every exchange with the service.
extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy)
{
    static auto real = real_function<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_add_handle");
    network_log().begin(easy);
    return real(multi, easy);
}

extern "C" CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy)
{
    static auto real = real_function<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_remove_handle");
    CURLMcode result = real(multi, easy);
    network_log().end(easy);
    return result;
}

namespace {

const std::string token_label = "bench token";
const std::string token_pin = "1234";
const QString choose_token = "Παρακαλώ επιλέξτε ΕΔΔΥ:";
const QString import_done_title = "Εισαγωγή πιστοποιητικού";

// How late a fast timer on the GUI thread fires; each gap between two firings is
// kept with the time the thread spent in that gap waiting for a CPU (runnable but
// not running, from the scheduler's statistics). On a busy machine that wait is
// the other programs' doing, not ours: the "own" lateness leaves it out.
class StallWatch : public QObject {
public:
    StallWatch() : schedstat_(::open(("/proc/self/task/" + std::to_string(gettid()) + "/schedstat").c_str(),
                                     O_RDONLY | O_CLOEXEC))
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(interval_ms);
        connect(&timer_, &QTimer::timeout, this, [this] {
            Nanos t = now_ns();
            Nanos waited = runqueue_wait_ns();
            if (last_ != 0) {
                gaps_.push_back({{last_, t}, waited - last_wait_});
                // Long ones are told on standard error with where the wizard stood.
                Nanos own = t - last_ - (waited - last_wait_);
                if (own > 20'000'000 && describe && last_ >= quiet_until)
                    std::cerr << "enrollment_bench: the GUI thread stalled " << own / 1'000'000 << " ms ("
                              << (t - last_) / 1'000'000 << " ms with waits for a CPU) before "
                              << describe() << std::endl;
            }
            last_ = t;
            last_wait_ = waited;
        });
        timer_.start();
    }
    ~StallWatch() override { ::close(schedstat_); }

    // The longest lateness among the gaps inside the window that satisfy `counts`;
    // with `own`, without the gap's wait for a CPU.
    template <typename Predicate>
    double longest_ms(Interval window, Predicate counts, bool own) const
    {
        Nanos longest = 0;
        for (const Gap& gap : gaps_) {
            const Interval& g = gap.interval;
            if (g.end <= window.begin || g.begin >= window.end || !counts(g))
                continue;
            Nanos late = g.end - g.begin - Nanos(interval_ms) * 1'000'000 - (own ? gap.runqueue_wait : 0);
            longest = std::max(longest, late);
        }
        return static_cast<double>(longest) / 1e6;
    }
    void clear() { gaps_.clear(), last_ = 0; }

    static constexpr int interval_ms = 2;
    std::function<std::string()> describe;
    // Stalls that began before this moment are not told.
    Nanos quiet_until = 0;

private:
    struct Gap {
        Interval interval;
        Nanos runqueue_wait;
    };

    // The second figure of the thread's schedstat: nanoseconds spent on a run queue.
    Nanos runqueue_wait_ns() const
    {
        char text[128] = {};
        if (::pread(schedstat_, text, sizeof text - 1, 0) <= 0)
            return 0;
        unsigned long long running = 0, waiting = 0;
        std::sscanf(text, "%llu %llu", &running, &waiting);
        return static_cast<Nanos>(waiting);
    }

    int schedstat_;
    QTimer timer_;
    std::vector<Gap> gaps_;
    Nanos last_ = 0;
    Nanos last_wait_ = 0;
};

// When modal dialogs were up, from the moment they were shown to their hiding.
class DialogWatch : public QObject {
public:
    DialogWatch() { qApp->installEventFilter(this); }
    ~DialogWatch() override { qApp->removeEventFilter(this); }

    std::vector<Interval> intervals;
    std::vector<std::pair<Nanos, QString>> shown;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* dialog = qobject_cast<QDialog*>(object);
        if (!dialog || !dialog->isModal())
            return false;
        if (event->type() == QEvent::Show) {
            open_[dialog] = now_ns();
            shown.push_back({now_ns(), dialog->windowTitle()});
        } else if (event->type() == QEvent::Hide && open_.count(dialog)) {
            intervals.push_back({open_[dialog], now_ns()});
            open_.erase(dialog);
        }
        return false;
    }

private:
    std::map<QObject*, Nanos> open_;
};

// When the message channel held a string that the user interface had not yet taken.
class ChannelWatch {
public:
    explicit ChannelWatch(const ReceiveEnd& messages)
        : messages_(messages), thread_([this] { run(); })
    {
    }
    ~ChannelWatch()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<Interval> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(intervals_, {});
    }

private:
    void run()
    {
        Nanos since = 0;
        while (!stop_) {
            bool waiting = messages_.size() > 0;
            Nanos t = now_ns();
            if (waiting && since == 0)
                since = t;
            if (!waiting && since != 0) {
                std::lock_guard lock(mutex_);
                intervals_.push_back({since, t});
                since = 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }

    ReceiveEnd messages_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Interval> intervals_;
    std::thread thread_;
};

// The module calls recorded with their times, and the key pair generation among them.
struct TokenCalls {
    std::vector<Interval> calls;
    std::optional<Interval> key_generation;
};

TokenCalls token_calls(const TestModule& module)
{
    TokenCalls result;
    for (const RecordedCall& call : module.calls()) {
        Interval interval{static_cast<Nanos>(std::stoull(call.field("start"))),
                          static_cast<Nanos>(std::stoull(call.field("end")))};
        result.calls.push_back(interval);
        if (call.function == "C_GenerateKeyPair")
            result.key_generation = interval;
    }
    return result;
}

// Splits the window into the categories, each moment counted once, in the order
// given: an earlier category wins where two overlap.
std::vector<double> split_ms(Interval window, const std::vector<std::vector<Interval>>& categories)
{
    std::vector<Nanos> cuts{window.begin, window.end};
    for (const auto& intervals : categories)
        for (const Interval& i : intervals)
            for (Nanos t : {i.begin, i.end})
                if (t > window.begin && t < window.end)
                    cuts.push_back(t);
    std::sort(cuts.begin(), cuts.end());
    std::vector<Nanos> totals(categories.size() + 1, 0);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        Nanos middle = cuts[k] + (cuts[k + 1] - cuts[k]) / 2;
        std::size_t category = categories.size();
        for (std::size_t c = 0; c < categories.size() && category == categories.size(); ++c)
            for (const Interval& i : categories[c])
                if (i.begin <= middle && middle < i.end) {
                    category = c;
                    break;
                }
        totals[category] += cuts[k + 1] - cuts[k];
    }
    std::vector<double> ms;
    for (Nanos total : totals)
        ms.push_back(static_cast<double>(total) / 1e6);
    return ms;
}

// Runs the event loop until `done` holds; false when the limit passed first. (QTest's
// qWait sleeps between its rounds, which would show up as stalls.)
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QDeadlineTimer deadline(limit);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    check.start(5);
    loop.exec();
    return done();
}

QPushButton* start_button(Keygen& keygen)
{
    QLayoutItem* item = keygen.layout->itemAtPosition(2, 0);
    return item ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
}

struct GiveUp {
    std::string why;
};

[[noreturn]] void give_up(const std::string& why)
{
    throw GiveUp{why};
}

// The first paint of a widget that `matches`: the moment a text was really drawn
// (the offscreen platform paints into its backing store too).
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::function<bool(QWidget*)> matches) : matches_(std::move(matches))
    {
        qApp->installEventFilter(this);
    }
    ~PaintWatch() override { qApp->removeEventFilter(this); }

    Nanos painted = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (painted == 0 && event->type() == QEvent::Paint && object->isWidgetType() &&
            matches_(static_cast<QWidget*>(object)))
            painted = now_ns();
        return false;
    }

private:
    std::function<bool(QWidget*)> matches_;
};

// The process's peak resident memory is started afresh (Linux resets it on this
// request) and read back in MiB.
void reset_peak_memory()
{
    std::ofstream clear("/proc/self/clear_refs");
    if (!(clear << "5" << std::flush))
        give_up("the peak resident memory could not be reset");
}

// A figure of /proc/self/status in MiB: "VmHWM" (the peak) or "VmRSS" (now).
double memory_mib(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return std::stod(line.substr(name.size() + 1)) / 1024;
    give_up("no " + name + " in /proc/self/status");
}

// A service's text of `length` characters: words and blanks, as a long message has.
std::string long_text(std::size_t length)
{
    static const std::string words = "the certification authority could not process this request ";
    std::string text;
    text.reserve(length);
    while (text.size() < length)
        text.append(words, 0, std::min(words.size(), length - text.size()));
    return text;
}

// Whether `shown` is `original` cut to a page: its beginning, at most
// shown_text_limit bytes backed up to a character's start, and "…".
bool is_cut_form(const std::string& shown, const std::string& original)
{
    const std::string ellipsis = "…";
    if (!shown.ends_with(ellipsis))
        return false;
    const std::string head = shown.substr(0, shown.size() - ellipsis.size());
    return head.size() <= shown_text_limit && head.size() + 4 > shown_text_limit && original.starts_with(head);
}

// The lines the log got from `offset` on: the longest one's length, and whether one
// of them holds `needle`.
struct LogLines {
    std::size_t longest = 0;
    bool found = false;
};

LogLines log_lines_since(std::uintmax_t offset, const std::string& needle)
{
    std::ifstream log("keygen.log", std::ios::binary);
    log.seekg(static_cast<std::streamoff>(offset));
    LogLines result;
    for (std::string line; std::getline(log, line);) {
        result.longest = std::max(result.longest, line.size());
        result.found = result.found || (!needle.empty() && line.find(needle) != std::string::npos);
    }
    return result;
}

std::uintmax_t log_size()
{
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size("keygen.log", error);
    return error ? 0 : size;
}

// When the answer came: the end of the last HTTPS exchange that ended before `by`.
Nanos answer_arrival(const std::vector<Interval>& exchanges, Nanos by)
{
    Nanos arrival = 0;
    for (const Interval& exchange : exchanges)
        if (exchange.end <= by)
            arrival = std::max(arrival, exchange.end);
    if (arrival == 0)
        give_up("no HTTPS exchange ended before the text was shown");
    return arrival;
}

}

namespace {

void run_bench(const std::string& out_path, const std::vector<std::string>& runs)
{
    SoftHsmStore store;
    if (ProgramResult made = store.run_init_token(token_label, token_pin); made.status != 0)
        give_up("softhsm2-util failed: " + made.output);
    CaService service;
    EnvGuard trusted = service.trust_root();
    EnvGuard times("ORMELID_TEST_MODULE_TIMES", "1");
    TestModule module;

    TempDir work;
    CwdGuard in_work(work.path());
    if (std::string error = logging::open("keygen.log"); !error.empty())
        give_up("keygen.log: " + error);

    options_test::SettingsFolder settings;
    settings.write("api_host=" + service.host() + "\napi_key=bench-api-key\nlegacy_ra=false\n"
                   "csr_only=false\nadditional_keys=0\nrsa=true\necdsa=false\n");

    Window* window = create_window();
    window->w->worker.candidate_modules = {test_module_path};
    start_worker(*window);
    finish_startup(*window);
    Keygen& keygen = *window->w;

    const std::map<QString, QString> inputs{{"PIN", QString::fromStdString(token_pin)},
                                            {"Username", "bench.user"},
                                            {"Enrollment code", "bench-code"}};
    std::string failure;
    // The box a run waits for, answered by the run itself: true when it was that box.
    std::function<bool(QMessageBox*)> expected_box;
    DialogAnswerer answerer(keygen.w);
    answerer.answer_all([&](QWidget* dialog) {
        if (qobject_cast<QInputDialog*>(dialog)) {
            auto input = inputs.find(dialog->windowTitle());
            if (input == inputs.end())
                DialogAnswerer::reject_input(dialog);
            else
                DialogAnswerer::type_and_accept(dialog, input->second);
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box && expected_box && expected_box(box))
            return;
        if (box && box->button(QMessageBox::Ok)) {
            DialogAnswerer::click(dialog, QMessageBox::Ok);
            return;
        }
        failure = (dialog->windowTitle() + ": " + (box ? box->text() : QString())).toStdString();
        if (box)
            DialogAnswerer::click(dialog, QMessageBox::Cancel);
        else
            dialog->close();
    });

    std::ofstream out(out_path);
    StallWatch stalls;
    stalls.describe = [&keygen] {
        QWidget* modal = QApplication::activeModalWidget();
        return "\"" + keygen.label->text().toStdString() + "\"" +
               (modal ? " under the dialog \"" + modal->windowTitle().toStdString() + "\"" : std::string());
    };
    ChannelWatch channel(keygen.slave);
    auto listed = [&] {
        return keygen.tokens && keygen.tokens->count() > 0 && keygen.label->text() == choose_token &&
               start_button(keygen);
    };
    // Settled on the first page: from here on only this run counts.
    auto settle = [&] {
        if (!wait_until(listed, std::chrono::seconds(60)))
            give_up("the token was not listed");
        wait_until([] { return false; }, std::chrono::milliseconds(300));
        module.clear_record();
        network_log().take();
        channel.take();
        stalls.clear();
    };
    // Picks the bench token and presses "Εκκίνηση"; returns the moment of the press.
    auto start = [&](int bits) {
        keygen.default_key = bits ? "RSA" : "ECDSA";
        keygen.rsa_length = QString::number(bits ? bits : 2048);
        keygen.ecdsa_curve = "P-256";
        int index = keygen.tokens->findText(QString::fromStdString("ΕΔΔΥ: " + token_label + ", "),
                                            Qt::MatchStartsWith);
        if (index < 0)
            give_up("the bench token is not in the list");
        keygen.tokens->setCurrentIndex(index);
        const Nanos begin = now_ns();
        start_button(keygen)->click();
        return begin;
    };
    auto any = [](const Interval&) { return true; };
    // The bench's own work on the GUI thread (megabytes of control file, the service's
    // record) is not the program's: its stalls are not told.
    auto quietly = [&](const auto& work) {
        work();
        stalls.quiet_until = now_ns();
    };
    auto set_control = [&](const nlohmann::json& control) { quietly([&] { service.set_control(control); }); };
    auto requests_to = [&](const std::string& path) {
        std::vector<RecordedRequest> all;
        quietly([&] { all = service.requests(); });
        return std::count_if(all.begin(), all.end(),
                             [&](const RecordedRequest& r) { return r.path.starts_with(path); });
    };

    auto enroll = [&](int bits) {
        settle();
        DialogWatch dialogs;
        const Nanos begin = start(bits);

        auto import_shown = [&] {
            for (const auto& [when, title] : dialogs.shown)
                if (title == import_done_title)
                    return true;
            return false;
        };
        if (!wait_until([&] { return import_shown() || !failure.empty(); }, std::chrono::seconds(600)))
            give_up("the enrollment did not end within 600 s");
        if (!failure.empty())
            give_up("the enrollment failed: " + failure);
        Nanos end = 0;
        for (const auto& [when, title] : dialogs.shown)
            if (title == import_done_title)
                end = when;
        // The box is answered and the page goes back to the token list.
        wait_until(listed, std::chrono::seconds(60));

        const Interval whole{begin, end};
        TokenCalls token = token_calls(module);
        std::vector<Interval> network = network_log().take();
        std::vector<Interval> ticks = channel.take();
        std::vector<double> parts = split_ms(whole, {token.calls, network, dialogs.intervals, ticks});
        auto outside_dialogs = [&](const Interval& gap) {
            return std::none_of(dialogs.intervals.begin(), dialogs.intervals.end(), [&](const Interval& d) {
                return gap.begin < d.end && d.begin < gap.end;
            });
        };
        const Interval generation = token.key_generation.value_or(Interval{0, 0});

        char line[768];
        std::snprintf(line, sizeof line,
                      "key=%s wall=%.1f token=%.1f network=%.1f dialogs=%.1f ticks=%.1f rest=%.1f "
                      "keygen=%.1f stall=%.1f stall_outside_dialogs=%.1f stall_keygen=%.1f "
                      "own_stall=%.1f own_stall_outside_dialogs=%.1f own_stall_keygen=%.1f\n",
                      bits ? ("RSA-" + std::to_string(bits)).c_str() : "EC-P256",
                      static_cast<double>(end - begin) / 1e6, parts[0], parts[1], parts[2], parts[3], parts[4],
                      static_cast<double>(generation.end - generation.begin) / 1e6,
                      stalls.longest_ms(whole, any, false), stalls.longest_ms(whole, outside_dialogs, false),
                      stalls.longest_ms(generation, any, false), stalls.longest_ms(whole, any, true),
                      stalls.longest_ms(whole, outside_dialogs, true), stalls.longest_ms(generation, any, true));
        out << line << std::flush;
    };

    // How long the text stays up once painted; stalls until then count.
    const Nanos up_after_paint = 1'000'000'000;
    // The figures of a run with a huge text, once its checks have passed: `span` from
    // the answer's arrival to the first paint of the text.
    auto write_huge = [&](const char* key, std::size_t answer_bytes, const std::string& shown, Interval span,
                          double rss_mib, double peak_mib, std::size_t longest_log_line) {
        const Interval shown_a_while{span.begin, span.end + up_after_paint};
        char line[512];
        std::snprintf(line, sizeof line,
                      "key=%s answer_bytes=%zu shown_bytes=%zu to_shown=%.1f stall=%.1f own_stall=%.1f "
                      "rss_before=%.1f peak_rss=%.1f log_line=%zu\n",
                      key, answer_bytes, shown.size(), static_cast<double>(span.end - span.begin) / 1e6,
                      stalls.longest_ms(shown_a_while, any, false), stalls.longest_ms(shown_a_while, any, true),
                      rss_mib, peak_mib,
                      longest_log_line);
        out << line << std::flush;
    };

    // The issue refused with a huge "Error": the wizard's box shows the cut text.
    auto huge_error = [&] {
        const char* refused_title = "Σφάλμα στην έκδοση του πιστοποιητικού";
        std::string error, answer;
        quietly([&] {
            error = long_text(4'000'000);
            answer = nlohmann::json{{"Success", false}, {"Error", error}}.dump();
        });
        set_control({{"body", answer}});
        settle();
        const auto issues_before = requests_to("/ca/v1/issue");
        const std::uintmax_t log_offset = log_size();
        reset_peak_memory();
        const double rss_before = memory_mib("VmRSS");

        PaintWatch paint([&](QWidget* widget) {
            return widget->objectName() == "qt_msgbox_label" && widget->window()->windowTitle() == refused_title;
        });
        std::string shown;
        bool answered = false;
        Nanos box_shown = 0;
        expected_box = [&](QMessageBox* box) {
            if (box->windowTitle() != refused_title)
                return false;
            if (box_shown == 0)
                box_shown = now_ns();
            // Left up until its text has been drawn and a while after, as a user reads it;
            // what the answer sets off comes after the span whose stalls count.
            if (paint.painted == 0 ? now_ns() - box_shown < 10'000'000'000
                                   : now_ns() - paint.painted < up_after_paint + 100'000'000)
                return true;
            shown = box->text().toStdString();
            DialogAnswerer::click(box, QMessageBox::Cancel);
            answered = true;
            return true;
        };
        start(0);
        const bool ended = wait_until([&] { return answered || !failure.empty(); }, std::chrono::seconds(600));
        expected_box = nullptr;
        set_control(nlohmann::json::object());
        if (!ended)
            give_up("huge-error: no box within 600 s");
        if (!failure.empty())
            give_up("huge-error: another box came: " + failure);
        if (paint.painted == 0)
            give_up("huge-error: the box's text was never painted");
        if (requests_to("/ca/v1/issue") != issues_before + 1)
            give_up("huge-error: the service did not get exactly one issue request");
        if (!is_cut_form(shown, error))
            give_up("huge-error: the box did not show the \"Error\" cut to a page, but " +
                    std::to_string(shown.size()) + " bytes: " + shown.substr(0, 200));
        const double peak = memory_mib("VmHWM");
        const LogLines log = log_lines_since(log_offset, error.substr(0, 200));
        if (!log.found)
            give_up("huge-error: the log does not hold the service's \"Error\"");
        if (log.longest > shown_text_limit + 64)
            give_up("huge-error: the log got a line of " + std::to_string(log.longest) + " bytes");
        const Interval to_paint{answer_arrival(network_log().take(), paint.painted), paint.painted};
        write_huge("huge-error", answer.size(), shown, to_paint, rss_before, peak, log.longest);
        if (!wait_until(listed, std::chrono::seconds(60)))
            give_up("huge-error: the wizard did not go back to the token list");
    };

    // "Πληροφορίες" open while a changed host's version query is answered with a
    // huge "Api". The host changes between two names of the service.
    bool by_name = false;
    auto huge_api = [&] {
        std::string api, answer;
        quietly([&] {
            api = long_text(3'900'000);
            answer = nlohmann::json{{"Success", true},
                                    {"Api", api},
                                    {"Ca", "bench CA"},
                                    {"Error", ""},
                                    {"Messages", nlohmann::json::array()}}
                         .dump();
        });
        set_control({{"body", answer}});
        settle();
        QAction* about = nullptr;
        for (QAction* action : window->mw->menuBar()->actions())
            if (action->text() == "Πληροφορίες")
                about = action;
        if (!about)
            give_up("huge-api: no \"Πληροφορίες\" in the menu");
        about->trigger();
        if (!wait_until([&] { return window->about->isVisible(); }, std::chrono::seconds(10)))
            give_up("huge-api: \"Πληροφορίες\" did not open");
        wait_until([] { return false; }, std::chrono::milliseconds(300));
        const QList<QLabel*> old_labels = window->about->findChildren<QLabel*>();
        const auto queries_before = requests_to("/ca/v1/version");
        const std::uintmax_t log_offset = log_size();
        network_log().take();
        stalls.clear();
        reset_peak_memory();
        const double rss_before = memory_mib("VmRSS");

        QLabel* api_label = nullptr;
        PaintWatch paint([&](QWidget* widget) {
            auto* label = qobject_cast<QLabel*>(widget);
            if (!label || label->window() != window->about || old_labels.contains(label) ||
                !label->text().startsWith("Έκδοση API: "))
                return false;
            api_label = label;
            return true;
        });
        by_name = !by_name;
        window->options->show();
        window->api_host->setText(QString::fromStdString(
            by_name ? "localhost:" + std::to_string(service.port()) : service.host()));
        window->options->close();
        const bool painted = wait_until([&] { return paint.painted != 0; }, std::chrono::seconds(600));
        wait_until([] { return false; }, std::chrono::milliseconds(up_after_paint / 1'000'000 + 100));
        set_control(nlohmann::json::object());
        if (!painted)
            give_up("huge-api: the new \"Έκδοση API\" was not painted within 600 s");
        if (requests_to("/ca/v1/version") != queries_before + 1)
            give_up("huge-api: the service did not get exactly one version query");
        const std::string prefix = "Έκδοση API: ";
        const std::string shown = api_label->text().toStdString().substr(prefix.size());
        if (!is_cut_form(shown, api))
            give_up("huge-api: \"Πληροφορίες\" did not show the \"Api\" cut to a page, but " +
                    std::to_string(shown.size()) + " bytes: " + shown.substr(0, 200));
        const double peak = memory_mib("VmHWM");
        const LogLines log = log_lines_since(log_offset, "");
        if (log.longest > shown_text_limit + 64)
            give_up("huge-api: the log got a line of " + std::to_string(log.longest) + " bytes");
        const Interval to_paint{answer_arrival(network_log().take(), paint.painted), paint.painted};
        write_huge("huge-api", answer.size(), shown, to_paint, rss_before, peak, log.longest);
        window->about->close();
    };

    for (const std::string& run : runs) {
        if (run == "huge-error")
            huge_error();
        else if (run == "huge-api")
            huge_api();
        else
            enroll(std::stoi(run));
    }

    // The worker lets the token go before the token store and the service are removed.
    on_quit(*window);
    options_test::retire(*window);
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: enrollment_bench OUT_FILE RUN[,RUN...]  (RSA bits, 0 for ECDSA P-256, huge-error, huge-api)\n";
        return 2;
    }
    std::vector<std::string> runs;
    std::istringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) {
        if (item != "huge-error" && item != "huge-api" &&
            (item.empty() || item.find_first_not_of("0123456789") != std::string::npos)) {
            std::cerr << "enrollment_bench: not a run: " << item << "\n";
            return 2;
        }
        runs.push_back(item);
    }

    QApplication app(argc, argv);
    int status = 0;
    try {
        run_bench(argv[1], runs);
    } catch (const GiveUp& e) {
        std::cerr << "enrollment_bench: " << e.why << std::endl;
        status = 1;
    }
    logging::close();
    std::fflush(nullptr);
    // The worker task lives on, waiting for a command; its record must not be destroyed.
    std::_Exit(status);
}
