// A credential store that is slow to give the stored API key, or never gives it: a
// GNOME keyring on a private session bus, stopped (SIGSTOP) while the program starts,
// as when it waits for the user to unlock it. The real worker task on a SoftHSM2
// token, the local CA service for the version query. The user presses "Ανανέωση"
// again and again meanwhile; the window must keep answering, the tokens must be
// listed, and the version query must follow the key once it is there.

#include "ui/options_fixture.h"

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>

#include <sys/types.h>

using namespace options_test;

namespace {

const std::string api_key = "apikey-Hb27-slow-6610";

// The keyring daemon of the private session (fixtures/keyring/run-with-keyring).
pid_t keyring_daemon()
{
    const char* pid = std::getenv("ORMELID_KEYRING_PID");
    return pid ? static_cast<pid_t>(std::atol(pid)) : 0;
}


// How long the event loop went without running a timer of its own.
class Responsiveness {
public:
    Responsiveness()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(20);
    }
    std::chrono::milliseconds longest_gap() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
    }

private:
    QTimer timer_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest_{};
};

QWidget* page_cell(Keygen& keygen, int row)
{
    QLayoutItem* item = keygen.layout->itemAtPosition(row, 0);
    return item ? item->widget() : nullptr;
}

QString about_row(Window& window, int row)
{
    auto* grid = static_cast<QGridLayout*>(window.about->layout());
    QLayoutItem* item = grid->itemAtPosition(row, 0);
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : QString();
}

std::size_t version_queries(const CaService& service)
{
    auto requests = service.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.path.rfind("/ca/v1/version?", 0) == 0;
    }));
}

}

class SlowKeyringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SoftHsmStore> store;
    std::unique_ptr<CaService> service;
    std::unique_ptr<EnvGuard> trusted_root;

private slots:
    void initTestCase()
    {
        QVERIFY2(keyring_daemon() > 0, "no keyring daemon of the private session");
        store = std::make_unique<SoftHsmStore>();
        ProgramResult made = store->run_init_token("slow keyring token", "1234");
        QVERIFY2(made.status == 0, made.output.c_str());
        service = std::make_unique<CaService>();
        trusted_root = std::make_unique<EnvGuard>("SSL_CERT_FILE", service->root_ca_file().string());
        // Stored as the program stores it, while the keyring still answers.
        secret_store::write_api_key(Secret(std::string(api_key)));
        QVERIFY(QTest::qWaitFor([] { return secret_store::writes_in_flight() == 0; }, 30000));
    }

    void cleanupTestCase()
    {
        ::kill(keyring_daemon(), SIGCONT);
        trusted_root.reset();
        service.reset();
        store.reset();
    }

    void key_arrives_late_data()
    {
        QTest::addColumn<int>("answer_after_ms");
        QTest::newRow("answers after 4 s") << 4000;
        QTest::newRow("never answers") << -1;
    }

    void key_arrives_late()
    {
        QFETCH(int, answer_after_ms);
        TempDir work;
        CwdGuard in_work(work.path());
        SettingsFolder settings;
        // The empty entry says that the key is in the credential store.
        settings.write("api_host=" + service->host() + "\napi_key=\n");
        const std::size_t queries_before = version_queries(*service);

        QCOMPARE(::kill(keyring_daemon(), SIGSTOP), 0);
        struct Resume {
            ~Resume() { ::kill(keyring_daemon(), SIGCONT); }
        } resume;
        const auto stopped_at = std::chrono::steady_clock::now();

        Responsiveness probe;
        RunningWindow running({softhsm_module});
        Window* window = running.window;
        Keygen& keygen = *window->w;
        QVERIFY(window->w->worker.api_key.expected());

        // "Ανανέωση" pressed again and again while the key is awaited: each press
        // sends three strings, the channel holds three.
        for (int press = 0; press < 4; ++press) {
            auto* refresh = qobject_cast<QPushButton*>(page_cell(keygen, 2));
            if (refresh && refresh->text() == QStringLiteral("Ανανέωση"))
                refresh->click();
            QTest::qWait(150);
        }

        // The tokens are listed while the credential store still says nothing.
        QVERIFY(QTest::qWaitFor([&] { return keygen.tokens && keygen.tokens->count() > 0; }, 30000));
        QVERIFY(window->w->worker.api_key.expected());
        QTest::qWait(500);
        QCOMPARE(version_queries(*service), queries_before);
        QCOMPARE(about_row(*window, 2), QString());

        if (answer_after_ms >= 0) {
            const auto resume_at = stopped_at + std::chrono::milliseconds(answer_after_ms);
            QTest::qWait(static_cast<int>(std::max<std::chrono::steady_clock::duration::rep>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - std::chrono::steady_clock::now())
                       .count())));
            QCOMPARE(::kill(keyring_daemon(), SIGCONT), 0);
            QVERIFY(QTest::qWaitFor([&] { return !window->w->worker.api_key.expected(); }, 30000));
            QCOMPARE(window->w->worker.api_key.get().reveal(), api_key);
            // One version query, with the key from the store.
            QVERIFY(QTest::qWaitFor([&] { return !about_row(*window, 2).isEmpty(); }, 30000));
            QCOMPARE(version_queries(*service), queries_before + 1);
            auto requests = service->requests();
            auto query = std::find_if(requests.rbegin(), requests.rend(), [](const RecordedRequest& r) {
                return r.path.rfind("/ca/v1/version?", 0) == 0;
            });
            QCOMPARE(QString::fromStdString(query->path),
                     QString::fromStdString("/ca/v1/version?APIKey=" + api_key));
        } else {
            QTest::qWait(2000);
            QVERIFY(window->w->worker.api_key.expected());
            QCOMPARE(version_queries(*service), queries_before);
        }
        // A frozen window would not have run its timer at all in the meantime.
        QVERIFY2(probe.longest_gap() < std::chrono::milliseconds(2000),
                 qPrintable(QString::number(probe.longest_gap().count()) + " ms without events"));
        QVERIFY(keygen.tokens && keygen.tokens->count() > 0);
    }
};

int main(int argc, char** argv)
{
    enter_private_keyring(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SlowKeyringTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "slow_keyring_test.moc"
