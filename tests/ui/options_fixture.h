#pragma once
// Shared by the options tests: the program's windows built as at start-up, but
// without the worker task; the test reads the command channel in its place.

#include "fixtures/test_support.h"
#include "protocol/channel.h"
#include "ui/settings/window.h"
#include "ui/settings/secret_store.h"
#include "ui/program/startup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "fixtures/windows_settings.h"
#else
#include <unistd.h>
#endif

namespace options_test {

// The keyring tests never reach the user's own session bus or keyring: the test
// program runs itself again inside a private session with a keyring of its own
// (fixtures/keyring/run-with-keyring), and goes on here only inside it.
// On Windows the credential store is the user's own in the tests' wine prefix.
inline void enter_private_keyring([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
#ifndef _WIN32
    if (std::getenv("ORMELID_PRIVATE_KEYRING"))
        return;
    std::vector<char*> args;
    std::string script = std::string(fixtures_dir) + "/keyring/run-with-keyring";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.push_back(script.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    perror(script.c_str());
    std::exit(1);
#endif
}

using namespace std::chrono_literals;

#ifdef _WIN32
// The credential store's entry, read with Windows' own functions rather than ours.
inline std::optional<QString> keyring_entry()
{
    std::optional<std::string> key = windows_settings::api_key();
    return key ? std::optional(QString::fromStdString(*key)) : std::nullopt;
}

inline void clear_keyring()
{
    windows_settings::clear_api_key();
}
#else
// The keyring entry, read by the Secret Service's own client rather than by ours.
inline const QStringList keyring_entry_attributes = {QStringLiteral("server"), QStringLiteral("ormelid"),
                                                     QStringLiteral("user"), QStringLiteral("api_key")};

inline std::optional<QString> keyring_entry()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + keyring_entry_attributes);
    tool.waitForFinished(30000);
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

inline void clear_keyring()
{
    QProcess::execute(QStringLiteral("secret-tool"), QStringList{QStringLiteral("clear")} + keyring_entry_attributes);
}
#endif

// Takes every command waiting in the channel, without waiting for more.
inline std::vector<std::string> drain_commands(Window& window)
{
    std::vector<std::string> commands;
    // Commands that found the channel full wait in the outbox: they follow in order.
    for (;;) {
        window.w->outbox->flush();
        auto name = window.w->worker.master.receive_for(0ns);
        if (!name)
            break;
        commands.push_back(*name);
    }
    return commands;
}

#ifdef _WIN32
// A settings store of its own: the registry key of organisation "ZELKAR", application
// "ormelid", emptied at the start and at the end (the tests' wine prefix is theirs).
class SettingsFolder {
public:
    SettingsFolder() { windows_settings::clear(); }
    ~SettingsFolder() { windows_settings::clear(); }
    // Writes the store as another program (or an older version) left it.
    void write(const std::string& general_section) const { windows_settings::write(general_section); }
    // What the store holds, in the form of the file on Linux.
    std::string contents() const { return windows_settings::text(); }
};
#else
// Settings stores of their own: the user's store of organisation "ZELKAR",
// application "ormelid" lands in this folder as ZELKAR/ormelid.conf, and the
// machine's file, read through $XDG_CONFIG_DIRS, in machine/ZELKAR/ormelid.conf.
// The machine's real configuration folders are never read.
class SettingsFolder {
public:
    SettingsFolder() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path().c_str()); }
    std::filesystem::path file() const { return dir_.path() / "ZELKAR" / "ormelid.conf"; }
    std::filesystem::path machine_file() const { return dir_.path() / "machine" / "ZELKAR" / "ormelid.conf"; }
    // Writes the store's file as another program (or an older version) left it.
    void write(const std::string& general_section) const { write_file(file(), "[General]\n" + general_section); }
    // Writes the machine's file as an administrator would: defaults and policies.
    void write_machine(const std::string& defaults, const std::string& policies = {}) const
    {
        write_file(machine_file(), "[General]\n" + defaults + "[Policies]\n" + policies);
    }
    std::string contents() const { return read_file(file()); }

private:
    static void write_file(const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    TempDir dir_;
    EnvGuard machine_dirs_{"XDG_CONFIG_DIRS", (dir_.path() / "machine").string()};
};
#endif

// The windows as at program start. The two commands that start-up sends
// ("findPKCS11Lib" by the first page, "getAPIVersion" by the About window) are
// taken off the channel and given back, so each test sees only its own.
struct StartedWindow {
    Window* window = nullptr;
    std::vector<std::string> startup_commands;
};

inline StartedWindow start_window()
{
    StartedWindow started;
    started.window = create_window();
    finish_startup(*started.window);
    started.startup_commands = drain_commands(*started.window);
    return started;
}

// Every setting's widget, by the setting's name.
inline std::vector<std::pair<QString, QWidget*>> widgets_of(Window& window)
{
    return {{"api_host", window.api_host},         {"legacy_ra", window.legacyRACheckBox},
            {"api_key", window.api_key},           {"default_key", window.defKeyComboBox},
            {"rsa_length", window.RSAlengthCB},    {"ecdsa_curve", window.ECcurveCB},
            {"rsa", window.RSACheckBox},           {"ecdsa", window.ECDSACheckBox},
            {"additional_keys", window.CSRSpinBox}, {"csr_only", window.CSRCheckBox},
            {"sign", window.SignCheckBox},         {"encrypt", window.EncryptCheckBox},
            {"wrap", window.WrapCheckBox},         {"system_proxy", window.systemProxyCheckBox}};
}

inline QWidget* widget_of(Window& window, const QString& key)
{
    for (const auto& [name, widget] : widgets_of(window))
        if (name == key)
            return widget;
    return nullptr;
}

// Lets the event loop run until the credential store has answered the start's read
// of a stored key, if there was one to read.
inline void await_stored_key(Window& window)
{
    QVERIFY(QTest::qWaitFor([&] { return !window.w->worker.api_key.expected(); }, 30000));
}

// Leaves a window of an earlier test quiet: no poll tick, nothing shown. The
// records themselves live on, as they do in the program.
inline void retire(Window& window)
{
    window.timer->stop();
    for (QWidget* shown : {window.options, window.advanced_options, window.about,
                           static_cast<QWidget*>(window.mw)})
        shown->hide();
}

// A window as at program start, with its worker task running on `modules` (after
// `prepare` has had its say on the records). When it goes out of scope the token is
// let go as at the program's end and the window retired, so that the next test's
// worker finds the module free.
struct RunningWindow {
    explicit RunningWindow(std::vector<std::string> modules, const std::function<void(Window&)>& prepare = {})
        : window(create_window())
    {
        window->w->worker.candidate_modules = std::move(modules);
        if (prepare)
            prepare(*window);
        start_worker(*window);
        finish_startup(*window);
    }
    ~RunningWindow()
    {
        on_quit(*window);
        retire(*window);
    }
    RunningWindow(const RunningWindow&) = delete;
    RunningWindow& operator=(const RunningWindow&) = delete;

    Window* window;
};

// Closes the window as a user would, then lets the event loop run until the
// credential store has answered the write that the close started.
inline void close_window(QWidget* window)
{
    window->show();
    window->close();
    QVERIFY(QTest::qWaitFor([] { return secret_store::writes_in_flight() == 0; }, 30000));
}

// The store's file as it is on disk once the store has written its changes back
// (which the event loop would do by itself).
inline std::string stored_file(Window& window)
{
    window.settings->sync();
#ifdef _WIN32
    return windows_settings::text();
#else
    return read_file(window.settings->fileName().toStdString());
#endif
}
}
