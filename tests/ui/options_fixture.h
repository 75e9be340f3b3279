#pragma once
// Shared by the options tests: the program's windows built as at start-up, but
// without the worker task; the test reads the command channel in its place.

#include "fixtures/test_support.h"
#include "protocol/channel.h"
#include "ui/settings/window.h"
#include "ui/settings/secret_store.h"
#include "ui/program/startup.h"

#include <QMainWindow>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
// A settings store of its own: the store of organisation "ZELKAR", application
// "ormelid" lands in this folder as ZELKAR/ormelid.conf.
class SettingsFolder {
public:
    SettingsFolder() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path().c_str()); }
    std::filesystem::path file() const { return dir_.path() / "ZELKAR" / "ormelid.conf"; }
    // Writes the store's file as another program (or an older version) left it.
    void write(const std::string& general_section) const
    {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << "[General]\n" << general_section;
    }
    std::string contents() const { return read_file(file()); }

private:
    TempDir dir_;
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
