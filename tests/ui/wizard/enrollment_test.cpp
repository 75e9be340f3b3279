// Whole enrollments in the program's own wizard: the real worker task on a SoftHSM2
// token, the local CA service over HTTPS, the settings in a folder of the test's own.
// The poll timer drives the wizard; the test does only what the user does: it picks
// the token, presses "Εκκίνηση" and answers the dialogs. Then it looks at what the run
// left behind: the token's objects, the request files, the requests that reached the
// CA service, the About window and keygen.log.

#include "ui/options_fixture.h"
#include "ui/peer_checks.h"

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/dialog_answerer.h"
#include "worker/log.h"

#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLayoutItem>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace options_test;
using namespace peer_checks;

namespace {

// Distinctive, so that a trace of one anywhere in the log is found.
const std::string token_pin = "pin-Qx7w-e2e-9184";
const std::string enrollment_code = "enrol-Kv93-e2e-5521";
const std::string api_key = "apikey-Zw58-e2e-3307";
const std::string username = "e2e.user";
const std::string authorization_code = "auth-4711-e2e";

const QString searching_modules = "Αναζήτηση οδηγών ΕΔΔΥ...";
const QString searching_tokens = "Αναζήτηση ΕΔΔΥ...";
const QString choose_token = "Παρακαλώ επιλέξτε ΕΔΔΥ:";
const QString connecting = "Σύνδεση στην ΕΔΔΥ...";
const QString generating_keys = "Δημιουργία κλειδιών στην ΕΔΔΥ...";
const QString generating_request = "Δημιουργία αιτήματος πιστοποιητικού...";
const QString issuing = "Έκδοση πιστοποιητικού...";
const QString submitting = "Υποβολή αιτήματος πιστοποιητικού...";
const QString importing = "Εισαγωγή πιστοποιητικού στην ΕΔΔΥ...";
const QString saving = "Αποθήκευση αιτήματος πιστοποιητικού για μελλοντική χρήση...";

QString dialog_entry(const QString& title) { return "[" + title + "]"; }

// One enrollment of the table: the options it runs with and what it should do.
struct Enrollment {
    bool legacy_ra = false;
    bool csr_only = false;
    int additional_keys = 0;
    QString default_key;
    QString ecdsa_curve;
    // The key pairs in the order made; the first is the one routed to the CA.
    QStringList keys;
    // What the user sees between the PIN dialog and the first page of the next round.
    QStringList story;

    bool routed() const { return !csr_only; }
    bool issued() const { return routed() && !legacy_ra; }
    bool submitted() const { return routed() && legacy_ra; }
    std::size_t saved() const { return static_cast<std::size_t>(keys.size()) - (routed() ? 1 : 0); }
};

// What the user saw, in order: each status text of the page once per stage, and each
// dialog as "[title]" ("[title: text]" for a failure). Sampled every few
// milliseconds, also inside the dialogs' own event loops; every stage of the page
// lasts at least one poll interval (100 ms), so none is missed.
class Trail {
public:
    explicit Trail(Keygen& keygen) : keygen_(keygen)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
        timer_.start(5);
        sample();
    }

    void sample()
    {
        QString status = keygen_.label ? keygen_.label->text() : QString();
        if (!status.isEmpty() && status != last_status_)
            entries_ << status;
        last_status_ = status;
    }

    void add(const QString& entry) { entries_ << entry; }
    const QStringList& entries() const { return entries_; }

private:
    Keygen& keygen_;
    QTimer timer_;
    QString last_status_;
    QStringList entries_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

QWidget* cell(QLayout* layout, int row)
{
    QLayoutItem* item = static_cast<QGridLayout*>(layout)->itemAtPosition(row, 0);
    return item ? item->widget() : nullptr;
}

QString label_text(QLayout* layout, int row)
{
    auto* label = qobject_cast<QLabel*>(cell(layout, row));
    return label ? label->text() : QString();
}

// The Cancel button beside the busy bar, while one is offered.
QPushButton* cancel_beside_busy_bar(Keygen& keygen)
{
    QLayoutItem* item = static_cast<QGridLayout*>(keygen.layout)->itemAtPosition(2, 1);
    auto* button = item ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
    return button && !button->isHidden() && button->isEnabled() ? button : nullptr;
}

// A value of a form body, "+" and percent escapes decoded.
std::string form_value(const std::string& body, const QString& name)
{
    QByteArray value = QUrlQuery(QString::fromStdString(body)).queryItemValue(name, QUrl::FullyEncoded).toLatin1();
    return QByteArray::fromPercentEncoding(value.replace('+', ' ')).toStdString();
}

}

Q_DECLARE_METATYPE(Enrollment)

class EnrollmentTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SoftHsmStore> store;
    std::unique_ptr<CaService> service;
    std::unique_ptr<EnvGuard> trusted_root;
    int tokens_made = 0;

    void run_wizard(const Enrollment& run, const std::string& token, std::string& serial);
    void read_sent_request(const Enrollment& run, std::size_t requests_before, const std::filesystem::path& scratch,
                           std::vector<Request>& requests);
    void read_saved_requests(const std::filesystem::path& folder, const Enrollment& run,
                             std::vector<Request>& requests);
    void check_token_objects(const std::string& token, const std::vector<Request>& requests,
                             const Request* issued, const std::filesystem::path& scratch);
    void check_log(const std::string& log, const Enrollment& run);

private slots:
    void initTestCase()
    {
        store = std::make_unique<SoftHsmStore>();
        service = std::make_unique<CaService>();
        trusted_root = std::make_unique<EnvGuard>("SSL_CERT_FILE", service->root_ca_file().string());
    }

    void cleanupTestCase()
    {
        trusted_root.reset();
        service.reset();
        store.reset();
    }

    void enrollment_data()
    {
        QTest::addColumn<Enrollment>("run");
        QTest::newRow("issued, then one request saved") << Enrollment{
            false, false, 1, "ECDSA", "P-256", {"EC 256", "RSA 2048"},
            {generating_keys, generating_request, issuing, "[Username]", "[Enrollment code]", importing,
             "[Εισαγωγή πιστοποιητικού]", generating_keys, generating_request, saving,
             "[Δημιουργία αιτημάτων για μελλοντική χρήση]"}};
        QTest::newRow("legacy RA") << Enrollment{
            true, false, 0, "RSA", "P-256", {"RSA 2048"},
            {generating_keys, generating_request, submitting, "[Authorization Code]",
             "[Υποβολή αιτήματος πιστοποιητικού]"}};
        QTest::newRow("requests only") << Enrollment{
            false, true, 2, "ECDSA", "P-384", {"EC 384", "RSA 2048"},
            {generating_keys, generating_request, saving, generating_keys, generating_request, saving,
             "[Δημιουργία αιτημάτων για μελλοντική χρήση]"}};
    }

    void enrollment()
    {
        QFETCH(Enrollment, run);

        // A fresh token beside those of the earlier rows: the user picks it from the list.
        const std::string token = "e2e token " + std::to_string(++tokens_made);
        ProgramResult made = store->run_init_token(token, token_pin);
        QVERIFY2(made.status == 0, tool_output(made).c_str());

        TempDir work;
        TempDir scratch;
        CwdGuard in_work(work.path());
        QCOMPARE(QString::fromStdString(logging::open("keygen.log")), QString());
        struct CloseLog {
            ~CloseLog() { logging::close(); }
        } close_log;

        const std::size_t requests_before = service->requests().size();
        std::string serial;
        run_wizard(run, token, serial);
        if (QTest::currentTestFailed())
            return;

        std::vector<Request> requests;
        read_sent_request(run, requests_before, scratch.path(), requests);
        if (QTest::currentTestFailed())
            return;
        read_saved_requests(work.path() / serial, run, requests);
        if (QTest::currentTestFailed())
            return;
        QStringList kinds, expected_kinds = run.keys;
        for (const Request& request : requests) {
            QVERIFY2(full_match(request.common_name, "[0-9a-f]{16}"), request.common_name.c_str());
            QCOMPARE(request.serial_number, serial);
            kinds << QString::fromStdString(request.key_kind);
        }
        kinds.sort();
        expected_kinds.sort();
        QCOMPARE(kinds, expected_kinds);

        check_token_objects(token, requests, run.issued() ? &requests.front() : nullptr, scratch.path());
        if (QTest::currentTestFailed())
            return;

        logging::close();
        check_log(read_file(work.path() / "keygen.log"), run);
    }

    void cancel_ends_a_hung_exchange_data()
    {
        QTest::addColumn<bool>("legacy_ra");
        QTest::newRow("CA service") << false;
        QTest::newRow("legacy RA") << true;
    }

    // The service takes the request and never answers. The user presses the Cancel
    // beside the busy bar: within a second the page is back where a failure's "Άκυρο"
    // leads, with no failure dialog, and no cancel request is left for the next exchange.
    void cancel_ends_a_hung_exchange()
    {
        QFETCH(bool, legacy_ra);
        const std::string token = "e2e token " + std::to_string(++tokens_made);
        ProgramResult made = store->run_init_token(token, token_pin);
        QVERIFY2(made.status == 0, tool_output(made).c_str());
        TempDir work;
        CwdGuard in_work(work.path());
        QCOMPARE(QString::fromStdString(logging::open("keygen.log")), QString());
        struct CloseLog {
            ~CloseLog() { logging::close(); }
        } close_log;

        SettingsFolder settings;
        settings.write("api_host=" + service->host() + "\napi_key=" + api_key + "\nlegacy_ra=" +
                       (legacy_ra ? "true" : "false") + "\ncsr_only=false\nadditional_keys=0\n"
                       "default_key=ECDSA\necdsa_curve=P-256\n");
        RunningWindow running({softhsm_module});
        Window* window = running.window;
        Keygen& keygen = *window->w;
        // Before the window is retired, the service answers again.
        struct AnswerAgain {
            CaService& service;
            ~AnswerAgain() { service.set_control(nlohmann::json::object()); }
        } answer_again{*service};
        // The start's version query is answered before the service stops answering.
        QVERIFY(wait_until([&] { return label_text(window->about->layout(), 2) == "Έκδοση API: 1.4.2"; },
                           std::chrono::seconds(30)));
        service->set_control({{"hang", true}});

        Trail trail(keygen);
        bool cancel_during_keygen = false;
        DialogAnswerer answerer(keygen.w);
        answerer.answer_all([&](QWidget* dialog) {
            trail.add(dialog_entry(dialog->windowTitle()));
            if (dialog->windowTitle() == "PIN")
                DialogAnswerer::type_and_accept(dialog, QString::fromStdString(token_pin));
            else if (qobject_cast<QInputDialog*>(dialog))
                DialogAnswerer::type_and_accept(dialog, QString::fromStdString(
                    dialog->windowTitle() == "Username" ? username : enrollment_code));
            else
                DialogAnswerer::click(dialog, QMessageBox::Cancel);
        });
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (keygen.label && keygen.label->text() == generating_keys && cancel_beside_busy_bar(keygen))
                cancel_during_keygen = true;
        });
        watch.start(5);

        const QString wanted = QString::fromStdString("ΕΔΔΥ: " + token + ", ");
        auto index = [&] { return keygen.tokens ? keygen.tokens->findText(wanted, Qt::MatchStartsWith) : -1; };
        QVERIFY(wait_until([&] { return index() >= 0; }, std::chrono::seconds(60)));
        keygen.tokens->setCurrentIndex(index());
        qobject_cast<QPushButton*>(cell(keygen.layout, 2))->click();

        const std::string path = legacy_ra ? "/submit_csr.php" : "/ca/v1/issue";
        auto request_arrived = [&] {
            for (const RecordedRequest& request : service->requests())
                if (request.path == path)
                    return true;
            return false;
        };
        QVERIFY2(wait_until([&] { return request_arrived() && cancel_beside_busy_bar(keygen); },
                            std::chrono::seconds(60)),
                 qPrintable(trail.entries().join(" | ")));
        QVERIFY(!cancel_during_keygen);
        QPushButton* cancel = cancel_beside_busy_bar(keygen);
        QCOMPARE(cancel->text(), QString("Άκυρο"));
        QVERIFY(qobject_cast<QProgressBar*>(cell(keygen.layout, 2)));
        QElapsedTimer clock;
        clock.start();
        cancel->click();
        const qsizetype pressed_at = trail.entries().size();
        QVERIFY(wait_until([&] { return trail.entries().mid(pressed_at).contains(searching_modules); },
                           std::chrono::seconds(5)));
        const qint64 took = clock.elapsed();
        QVERIFY2(took < 1000, qPrintable(QString::number(took) + " ms"));
        QStringList expected{connecting, "[PIN]", generating_keys, generating_request};
        expected << (legacy_ra ? QStringList{submitting, "[Authorization Code]"}
                               : QStringList{issuing, "[Username]", "[Enrollment code]"})
                 << searching_modules;
        const QStringList seen = trail.entries().mid(trail.entries().indexOf(connecting));
        QCOMPARE(seen.mid(0, expected.size()), expected);
        QVERIFY(wait_until([&] { return keygen.tokens && keygen.tokens->count() > 0; }, std::chrono::seconds(60)));
        // The exchange took the request prepared for it.
        QVERIFY(!keygen.worker.next_exchange_cancel.get());

        logging::close();
        const std::vector<std::string> messages = log_messages(read_file(work.path() / "keygen.log"));
        auto logged = [&](const std::string& message) {
            return std::count(messages.begin(), messages.end(), message);
        };
        QCOMPARE(logged("The exchange was cancelled"), 1);
        QCOMPARE(logged("User aborted CSR submission"), 1);
    }
};

// Starts the program's pieces as main does, with the SoftHSM2 module in place of the
// build's, and goes through one enrollment from the first page back to the token list.
// Also checks the About window, which the same start filled.
void EnrollmentTest::run_wizard(const Enrollment& run, const std::string& token, std::string& serial)
{
    SettingsFolder settings;
    std::ostringstream stored;
    stored << "api_host=" << service->host() << "\n"
           << "api_key=" << api_key << "\n"
           << "legacy_ra=" << (run.legacy_ra ? "true" : "false") << "\n"
           << "csr_only=" << (run.csr_only ? "true" : "false") << "\n"
           << "additional_keys=" << run.additional_keys << "\n"
           << "default_key=" << run.default_key.toStdString() << "\n"
           << "rsa_length=2048\n"
           << "ecdsa_curve=" << run.ecdsa_curve.toStdString() << "\n"
           << "rsa=true\necdsa=true\n";
    settings.write(stored.str());

    // However the run ends, the token is let go as at the program's end, so that the
    // next row's worker finds the module free.
    RunningWindow running({softhsm_module});
    Window* window = running.window;
    Keygen& keygen = *window->w;

    Trail trail(keygen);
    const std::map<QString, std::string> inputs{{"PIN", token_pin},
                                                {"Username", username},
                                                {"Enrollment code", enrollment_code},
                                                {"Authorization Code", authorization_code}};
    // The note of the box that ends saved requests: where they went and how many.
    QString saved_note;
    DialogAnswerer answerer(keygen.w);
    answerer.answer_all([&](QWidget* dialog) {
        trail.sample();
        if (qobject_cast<QInputDialog*>(dialog)) {
            trail.add(dialog_entry(dialog->windowTitle()));
            auto input = inputs.find(dialog->windowTitle());
            if (input == inputs.end())
                DialogAnswerer::reject_input(dialog);
            else
                DialogAnswerer::type_and_accept(dialog, QString::fromStdString(input->second));
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box && box->button(QMessageBox::Ok)) {
            trail.add(dialog_entry(box->windowTitle()));
            if (box->windowTitle() == "Δημιουργία αιτημάτων για μελλοντική χρήση")
                saved_note = box->informativeText();
            DialogAnswerer::click(dialog, QMessageBox::Ok);
            return;
        }
        // A failure ends the run at once (Cancel), with its text in the trail.
        trail.add(dialog_entry(dialog->windowTitle() + ": " + (box ? box->text() : QString())));
        if (box)
            DialogAnswerer::click(dialog, QMessageBox::Cancel);
        else
            dialog->close();
    });

    // SoftHSM2 lists every initialized token and one free one, which is not offered.
    // The user waits for the list, picks the new token and presses "Εκκίνηση".
    const int listed = tokens_made;
    const QString wanted = QString::fromStdString("ΕΔΔΥ: " + token + ", ");
    auto index = [&] { return keygen.tokens ? keygen.tokens->findText(wanted, Qt::MatchStartsWith) : -1; };
    auto all_listed = [&] { return keygen.tokens && keygen.tokens->count() == listed; };
    QVERIFY2(wait_until([&] { return index() >= 0 && all_listed(); }, std::chrono::seconds(60)),
             qPrintable(trail.entries().join(" | ")));
    const QString serial_label = "Σειριακός αριθμός: ";
    const QString entry = keygen.tokens->itemText(index());
    serial = entry.mid(entry.indexOf(serial_label) + serial_label.size()).toStdString();
    QCOMPARE(serial.size(), std::size_t(16));
    keygen.tokens->setCurrentIndex(index());
    auto* start = qobject_cast<QPushButton*>(cell(keygen.layout, 2));
    QVERIFY(start);
    QCOMPARE(start->text(), QString("Εκκίνηση"));
    // What the page says as the user presses, even if no sample has come since.
    trail.sample();
    start->click();

    // The run is over when the page is back at its first stage and has listed the
    // tokens again, or when nothing more happens.
    wait_until([&] { return trail.entries().count(choose_token) == 2 && all_listed(); },
               std::chrono::seconds(150));
    QStringList expected{searching_modules, searching_tokens, choose_token, connecting, "[PIN]"};
    expected << run.story << searching_modules << searching_tokens << choose_token;
    if (trail.entries() != expected)
        qInfo().noquote() << "the user saw:\n  " + trail.entries().join("\n  ");
    QCOMPARE(trail.entries(), expected);
    if (run.saved() > 0) {
        const QString written = run.saved() == 1 ? QString("Γράφτηκε 1 αίτημα")
                                                 : QString("Γράφτηκαν %1 αιτήματα").arg(run.saved());
        QCOMPARE(saved_note,
                 written + " στον φάκελο:\n" + QString::fromStdString((std::filesystem::current_path() / serial).string()));
    }

    // The version answer names the service's root in RFC 4514 order.
    ProgramResult root = run_program({"openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in",
                                      service->root_ca_file().string()});
    QVERIFY2(root.status == 0, tool_output(root).c_str());
    const std::string subject = root.output.substr(0, root.output.find('\n'));
    QCOMPARE(label_text(window->about->layout(), 2), QString("Έκδοση API: 1.4.2"));
    QCOMPARE(label_text(window->about->layout(), 3),
             "Έκδοση CA: " + QString::fromStdString(subject.substr(subject.find('=') + 1)));
}

// What reached the service in this run: the issue request with the username, the
// enrollment code and the API key, or the legacy RA form with the authorization code,
// and nothing of the other kind. The routed request is the first of `requests`.
void EnrollmentTest::read_sent_request(const Enrollment& run, std::size_t requests_before,
                                       const std::filesystem::path& scratch, std::vector<Request>& requests)
{
    std::vector<RecordedRequest> issues, submissions;
    std::vector<RecordedRequest> recorded = service->requests();
    for (std::size_t i = requests_before; i < recorded.size(); ++i) {
        if (recorded[i].method == "POST" && recorded[i].path == "/ca/v1/issue")
            issues.push_back(recorded[i]);
        if (recorded[i].method == "POST" && recorded[i].path == "/submit_csr.php")
            submissions.push_back(recorded[i]);
    }
    QCOMPARE(issues.size(), std::size_t(run.issued() ? 1 : 0));
    QCOMPARE(submissions.size(), std::size_t(run.submitted() ? 1 : 0));
    if (!run.routed())
        return;

    std::string pem;
    if (run.issued()) {
        nlohmann::json body = nlohmann::json::parse(issues[0].body);
        QCOMPARE(body.at("Username").get<std::string>(), username);
        QCOMPARE(body.at("EnrollmentCode").get<std::string>(), enrollment_code);
        QCOMPARE(body.at("APIKey").get<std::string>(), api_key);
        pem = body.at("PKCS10").get<std::string>();
    } else {
        QCOMPARE(form_value(submissions[0].body, "authcode"), authorization_code);
        pem = form_value(submissions[0].body, "PKCS10");
    }
    std::ofstream(scratch / "sent.pem", std::ios::binary) << pem;
    Request sent;
    read_request(scratch / "sent.pem", sent);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QString::fromStdString(sent.key_kind), run.keys.front());
    requests.push_back(std::move(sent));
}

// The saved requests: files named by their key ID in a folder named by the serial.
void EnrollmentTest::read_saved_requests(const std::filesystem::path& folder, const Enrollment& run,
                                         std::vector<Request>& requests)
{
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder))
        for (const auto& file : std::filesystem::directory_iterator(folder))
            files.push_back(file.path());
    QCOMPARE(files.size(), run.saved());
    for (const std::filesystem::path& file : files) {
        Request saved;
        read_request(file, saved);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(saved.common_name, file.filename().string());
        requests.push_back(std::move(saved));
    }
}

// Each request's key pair is on the token: a private and a public key with the same
// CKA_ID and the label made from it, the public key the one in the request. An issued
// certificate sits beside its key pair with the same ID and label, and the issuing CA's
// certificate is stored once, without ID; the service's root is not stored.
void EnrollmentTest::check_token_objects(const std::string& token, const std::vector<Request>& requests,
                                         const Request* issued, const std::filesystem::path& scratch)
{
    ProgramResult listing = store->run_list_objects(token, token_pin);
    QVERIFY2(listing.status == 0, tool_output(listing).c_str());
    const std::vector<TokenObject> objects = parse_objects(listing.output);
    auto with = [&](std::string_view kind, const std::string& id) {
        std::vector<const TokenObject*> found;
        for (const TokenObject& object : objects)
            if (object.is(kind) && object.field("ID") == id)
                found.push_back(&object);
        return found;
    };
    auto count = [&](std::string_view kind) {
        return std::count_if(objects.begin(), objects.end(), [&](const TokenObject& o) { return o.is(kind); });
    };
    const auto pairs = static_cast<std::ptrdiff_t>(requests.size());
    QVERIFY2(count("Private Key Object") == pairs && count("Public Key Object") == pairs, listing.output.c_str());

    for (const Request& request : requests) {
        const std::string& id = request.common_name;
        for (std::string_view kind : {"Private Key Object", "Public Key Object"}) {
            std::vector<const TokenObject*> found = with(kind, id);
            QVERIFY2(found.size() == 1, (std::string(kind) + " " + id + "\n" + listing.output).c_str());
            QCOMPARE(found[0]->field("label"), label_of_id(id));
        }
        // pkcs11-tool cannot read back a P-384 public key, so an EC key is compared by
        // the point that the listing shows.
        if (EVP_PKEY_get_base_id(request.key.get()) == EVP_PKEY_EC) {
            QCOMPARE(with("Public Key Object", id)[0]->field("EC_POINT"), wrapped_point_hex(request.key.get()));
            continue;
        }
        const std::filesystem::path file = scratch / (id + ".pub.der");
        ProgramResult read = read_object(token, token_pin, "pubkey", id, file);
        QVERIFY2(read.status == 0, tool_output(read).c_str());
        const std::string der = read_file(file);
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        EvpPkeyPtr on_token(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der.size())));
        QVERIFY(on_token);
        QCOMPARE(EVP_PKEY_eq(on_token.get(), request.key.get()), 1);
    }

    if (!issued) {
        QVERIFY2(count("Certificate Object") == 0, listing.output.c_str());
        return;
    }
    QVERIFY2(count("Certificate Object") == 2, listing.output.c_str());
    std::vector<const TokenObject*> certificate = with("Certificate Object", issued->common_name);
    QVERIFY2(certificate.size() == 1, listing.output.c_str());
    QCOMPARE(certificate[0]->field("label"), label_of_id(issued->common_name));
    std::vector<const TokenObject*> ca = with("Certificate Object", "");
    QVERIFY2(ca.size() == 1, listing.output.c_str());
    QCOMPARE(ca[0]->field("subject"), std::string("DN: O=ormelid tests, CN=ormelid Test Issuing CA"));
    QCOMPARE(ca[0]->field("label"), std::string());

    const std::filesystem::path file = scratch / "certificate.der";
    ProgramResult read = read_object(token, token_pin, "cert", issued->common_name, file);
    QVERIFY2(read.status == 0, tool_output(read).c_str());
    const std::string der = read_file(file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr stored(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    QVERIFY(stored);
    QCOMPARE(EVP_PKEY_eq(X509_get0_pubkey(stored.get()), issued->key.get()), 1);
    QCOMPARE(name_entry(X509_get_subject_name(stored.get()), NID_commonName), issued->common_name);
    QCOMPARE(name_entry(X509_get_issuer_name(stored.get()), NID_commonName), std::string("ormelid Test Issuing CA"));
}

// The log holds the milestones of the run, once per key pair where they belong to
// one, and none of the secrets.
void EnrollmentTest::check_log(const std::string& log, const Enrollment& run)
{
    for (const std::string& secret : {token_pin, enrollment_code, api_key})
        QVERIFY2(log.find(secret) == std::string::npos, ("the log holds " + secret).c_str());
    const std::vector<std::string> messages = log_messages(log);
    auto count = [&](const std::string& message) {
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    };
    const int keys = static_cast<int>(run.keys.size());
    QCOMPARE(count("Successfully logged in"), 1);
    QCOMPARE(count("Key generation succeeded"), keys);
    QCOMPARE(count("Generating CSR"), keys);
    QCOMPARE(count("Sending certificate request for " + username), run.issued() ? 1 : 0);
    QCOMPARE(count("Received certificate"), run.issued() ? 1 : 0);
    QCOMPARE(count("All certificates have been successfully imported"), run.issued() ? 1 : 0);
    QCOMPARE(count("CSR submitted"), run.submitted() ? 1 : 0);
    QCOMPARE(count("Saving CSR"), static_cast<int>(run.saved()));
}

QTEST_MAIN(EnrollmentTest)
#include "enrollment_test.moc"
