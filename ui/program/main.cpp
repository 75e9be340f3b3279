#include "ui/program/app_identity.h"
#include "ui/program/high_dpi.h"
#include "ui/program/log_folder.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/first_paint.h"
#include "ui/settings/window.h"
#include "ui/program/startup.h"
#include "worker/log.h"
#include "worker/net/openssl_configuration.h"
#include "worker/platform/platform.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    // Before any library is loaded at run time: none is looked for in the working
    // folder or along PATH, where a planted one would run inside the process that
    // holds the PIN.
    platform::restrict_library_search();
    // Before the PIN or any other credential can be in memory.
    platform::disable_core_dumps();
    // Before anything uses OpenSSL, whose first use settles whether it reads a
    // configuration file.
    openssl_configuration::settle();
    // A standard output whose reader has gone must not end the program: its lines
    // still go to the log file.
    platform::ignore_broken_pipe();
    // libcurl would open a key-log file named here and hand it the secrets of every
    // TLS session, which carry the API key and the enrollment codes.
    platform::unset_environment("SSLKEYLOGFILE");
    platform::mark_running();
    // Before either application object below.
    enable_high_dpi_scaling();
    const char* log_name = "keygen.log";
    std::string error = open_log_in_working_folder(log_name);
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
    finish_startup(*window);
    // The worker's first command looks behind p11-kit's proxy, which loads every module
    // registered on the system, and the icon's renderings must be decoded: neither
    // holds up the first window. Commands sent meanwhile wait in the channel.
    after_first_paint(window->mw, [window] {
        start_worker(*window);
        set_app_icon();
    });
    app.exec();

    // A worker still busy after the quit's wait may be inside a call into the token's
    // module, holding a lock of the module's own that the module's unloading would wait
    // for: the process then ends without unloading anything.
    if (worker_left_busy()) {
        logging::line("Ending the process at once, without unloading its libraries: the worker is still busy");
        logging::close();
        std::fflush(nullptr);
        platform::end_process_now(0);
    }
    // The worker task may still be inside a call; end without running the static
    // destructors that it could be using.
    logging::close();
    std::fflush(nullptr);
    std::_Exit(0);
}
