#include "ui/program/startup.h"

#include "protocol/names.h"
#include "ui/settings/window.h"
#include "ui/wizard/poll_tick.h"
#include "ui/settings/secret_store.h"
#include "ui/settings/settings_layers.h"
#include "worker/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QEvent>
#include <QGridLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <memory>
#include <thread>

namespace {

// Calls a function whenever the watched window is closed; the event goes on as it came.
class CloseWatcher : public QObject {
public:
    CloseWatcher(QObject* parent, std::function<void()> on_close)
        : QObject(parent), on_close_(std::move(on_close)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            on_close_();
        return false;
    }

private:
    std::function<void()> on_close_;
};

// Set by the program's quit handler; read by main once the event loop has ended.
bool left_busy = false;

void watch_close(QWidget* window, std::function<void()> on_close)
{
    window->installEventFilter(new CloseWatcher(window, std::move(on_close)));
}

void await_key_writes(std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (secret_store::writes_in_flight() > 0 && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (secret_store::writes_in_flight() > 0)
        logging::line("The credential store had not finished storing the API key when the program ended: "
                      "the change may be lost");
}

}

Window* create_window()
{
    // The records live until the process ends.
    auto* window = new Window;
    window->mw = new QMainWindow(nullptr, Qt::WindowFlags());
    window->settings = new QSettings(QStringLiteral("ZELKAR"), QStringLiteral("ormelid"));
    window->layers = new SettingsLayers(*window->settings);
    window->mw->resize(500, 200);
    window->mw->setWindowTitle(QStringLiteral("Δημιουργία πιστοποιητικού ΕΔΔΥ"));

    auto* keygen = new Keygen;
    keygen->w = new QWidget(nullptr, Qt::WindowFlags());
    window->w = keygen;
    keygen->layout = new QGridLayout;
    keygen->w->setLayout(keygen->layout);

    auto commands = std::make_shared<Channel>(command_channel_capacity);
    auto messages = std::make_shared<Channel>(message_channel_capacity);
    keygen->master = SendEnd(commands);
    keygen->outbox = std::make_unique<CommandOutbox>(keygen->master);
    keygen->slave = ReceiveEnd(messages);
    keygen->worker.master = ReceiveEnd(commands);
    keygen->worker.slave = SendEnd(messages);
    return window;
}

void start_worker(Window& window)
{
    // Detached: the worker may be inside a long token call when the process ends.
    std::thread([worker = &window.w->worker] { worker->execute_command(); }).detach();
}

void finish_startup(Window& window)
{
    window.restore_settings();

    window.timer = new QTimer(window.w->w);
    window.timer->setInterval(100);
    QObject::connect(window.timer, &QTimer::timeout, window.w->w,
                     [&window] { poll_tick(*window.w, window.timer, window.about); });

    QObject::connect(qApp, &QCoreApplication::aboutToQuit, window.w->w,
                     [&window] { left_busy = !on_quit(window); });

    window.w->gen_ui();
    window.timer->start();
    window.mw->setCentralWidget(window.w->w);

    window.create_options();
    window.create_advanced_options();
    window.create_about();

    watch_close(window.options, [&window] { window.save_options(); });
    watch_close(window.advanced_options, [&window] { window.save_options(); });
    // Closing the main window ends the program: an options window still open is
    // closed (and so saved) with it, and the last window closed ends the event loop.
    watch_close(window.mw, [&window] {
        for (QWidget* secondary : {window.options, window.advanced_options, window.about})
            if (secondary->isVisible())
                secondary->close();
    });

    QMenuBar* bar = window.mw->menuBar();
    QObject::connect(bar->addAction(QStringLiteral("Επιλογές")), &QAction::triggered,
                     window.options, &QWidget::show);
    QObject::connect(bar->addAction(QStringLiteral("Προηγμένες Επιλογές")), &QAction::triggered,
                     window.advanced_options, &QWidget::show);
    QObject::connect(bar->addAction(QStringLiteral("Πληροφορίες")), &QAction::triggered,
                     window.about, &QWidget::show);

    window.mw->show();
}

bool worker_left_busy()
{
    return left_busy;
}

bool on_quit(Window& window, std::chrono::milliseconds limit)
{
    // The worker logs the user out and lets the token go on "restart", behind whatever
    // command it is carrying out; the "runReady" that answers the "newRun" behind it
    // says that it has. A worker stuck inside a long token call, or behind a full
    // command channel, must not keep the process alive: the wait has a limit.
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + limit;
    Keygen& w = *window.w;
    auto left = [&] { return std::max(deadline - clock::now(), clock::duration::zero()); };
    // A version query that has not reached the worker would only hold the quit up.
    w.outbox->drop(command::getAPIVersion);
    // Commands still waiting for room go first, in their order.
    w.send({command::restart});
    w.gate.new_run();
    w.send({command::newRun});
    // Meanwhile the credential store finishes storing a changed API key; its answers
    // come through the event loop, which has stopped by now.
    await_key_writes(std::chrono::seconds(3));
    // The worker may be waiting for room to say something: what it says is taken
    // while the last commands wait for room, and dropped, since it is of no use any
    // more; an earlier run's marker may still be on its way too.
    for (;;) {
        w.outbox->flush();
        if (w.outbox->waiting() == 0 && !w.gate.run_pending())
            return true;
        if (left() == clock::duration::zero())
            break;
        std::optional<std::string> name =
            w.slave.receive_for(std::min<clock::duration>(left(), std::chrono::milliseconds(5)));
        if (name && *name == message::runReady)
            w.gate.judge(*name);
    }
    logging::write("Quitting before the worker let the token go: it was still busy after",
                   std::to_string(limit.count()), "ms");
    return false;
}
