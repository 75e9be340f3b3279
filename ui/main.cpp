#include "ui/app_identity.h"
#include "ui/dialogs.h"
#include "ui/keygen.h"
#include "ui/startup.h"
#include "worker/log.h"
#include "worker/platform/platform.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    // Before the PIN or any other credential can be in memory.
    platform::disable_core_dumps();
    // A standard output whose reader has gone must not end the program: its lines
    // still go to the log file.
    platform::ignore_broken_pipe();
    // libcurl would open a key-log file named here and hand it the secrets of every
    // TLS session, which carry the API key and the enrollment codes.
    platform::unset_environment("SSLKEYLOGFILE");
    platform::mark_running();
    const char* log_name = "keygen.log";
    std::string error = logging::open(log_name);
    if (!error.empty()) {
        std::cerr << log_name << ": " << error << '\n';
        // Started from the menu, nobody reads standard error: the user is told in
        // the window's language where and why the program could not start.
        QApplication app(argc, argv);
        show_message(nullptr, QMessageBox::Critical, QStringLiteral("Αδυναμία εκκίνησης"),
                     QStringLiteral("Δεν ήταν δυνατό να ανοιχτεί το αρχείο καταγραφής %1 στον φάκελο «%2» (%3).\n"
                                    "Εκκινήστε το πρόγραμμα από φάκελο με δικαίωμα εγγραφής.")
                         .arg(QString::fromUtf8(log_name), QDir::toNativeSeparators(QDir::currentPath()),
                              QString::fromStdString(error)),
                     QMessageBox::Ok);
        return 2;
    }
    struct CloseLog {
        ~CloseLog() { logging::close(); }
    } close_log;

    QApplication app(argc, argv);
    set_app_identity();
    Window* window = create_window();
    start_worker(*window);
    finish_startup(*window);
    app.exec();

    // The worker task may still be inside a call; end without running the static
    // destructors that it could be using.
    logging::close();
    std::fflush(nullptr);
    std::_Exit(0);
}
