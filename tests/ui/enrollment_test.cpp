// Whole enrollments in the program's own wizard: the real worker task on a SoftHSM2
// token, the local CA service over HTTPS, the settings in a folder of the test's own.
// The poll timer drives the wizard; the test only does what the user does: it picks
// the token, presses "Εκκίνηση" and answers the dialogs. Afterwards it looks at what
// the run left behind with the peer tools: the token's objects, the request files,
// the requests that reached the CA service, the About window and keygen.log.

#include "options_fixture.h"

#include "fixtures/ca_service/ca_service_fixture.h"
#include "fixtures/dialog_answerer.h"
#include "fixtures/softhsm/run_program.h"
#include "fixtures/softhsm/softhsm_store.h"
#include "worker/log.h"
#include "worker/openssl_ptr.h"

#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLayoutItem>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

using namespace options_test;

namespace {

// Distinctive, so that a trace of them anywhere in the log is found.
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

std::string tool_output(const ProgramResult& result)
{
    return "status " + std::to_string(result.status) + ":\n" + result.output;
}

// One PEM request as the peer tool sees it.
struct Request {
    std::string common_name;
    std::string serial_number;
    std::string key_kind;  // "RSA 2048", "EC 256", ...
    EvpPkeyPtr key;
};

std::string name_entry(X509_NAME* name, int nid)
{
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::string key_kind(EVP_PKEY* key)
{
    std::string type = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA" : EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? "EC" : "other";
    return type + " " + std::to_string(EVP_PKEY_get_bits(key));
}

// Checks the request's signature with `openssl req -verify` (which exits with 0 even
// when the check fails, so its verdict is read), then reads its subject and key.
void check_request(const std::filesystem::path& file, Request& request)
{
    ProgramResult verified = run_program({"openssl", "req", "-verify", "-noout", "-in", file.string()});
    QVERIFY2(verified.status == 0 && verified.output.find("verify OK") != std::string::npos,
             tool_output(verified).c_str());
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    X509ReqPtr parsed(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    QVERIFY(parsed);
    X509_NAME* subject = X509_REQ_get_subject_name(parsed.get());
    request.common_name = name_entry(subject, NID_commonName);
    request.serial_number = name_entry(subject, NID_serialNumber);
    request.key.reset(X509_REQ_get_pubkey(parsed.get()));
    QVERIFY(request.key);
    request.key_kind = key_kind(request.key.get());
}

// The objects of a token as `pkcs11-tool --list-objects` lists them: a header line
// ("Private Key Object; RSA") followed by indented "name: value" lines.
struct TokenObject {
    std::string header;
    std::map<std::string, std::string> fields;
    bool is(std::string_view kind) const { return header.rfind(kind, 0) == 0; }
    std::string field(const std::string& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

std::vector<TokenObject> parse_objects(const std::string& listing)
{
    std::vector<TokenObject> objects;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            objects.push_back(TokenObject{line, {}});
            continue;
        }
        std::size_t colon = line.find(':');
        if (objects.empty() || colon == std::string::npos)
            continue;
        std::size_t start = line.find_first_not_of(' ');
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        objects.back().fields[line.substr(start, colon - start)] =
            value == std::string::npos ? std::string() : line.substr(value);
    }
    return objects;
}

// The key label belonging to a key ID: the ID's 8 bytes as a big-endian number, in decimal.
std::string label_of_id(const std::string& hex_id)
{
    return std::to_string(std::stoull(hex_id, nullptr, 16));
}

// The log's messages, without their date and time; only lines that start an entry.
std::vector<std::string> log_messages(const std::string& text)
{
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> messages;
    std::istringstream in(text);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, stamp))
            messages.push_back(match[1]);
    return messages;
}

std::string percent_decoded(const QString& form_value)
{
    QByteArray bytes = form_value.toLatin1().replace('+', ' ');
    return QByteArray::fromPercentEncoding(bytes).toStdString();
}

}

class EnrollmentTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SoftHsmStore> store;
    std::unique_ptr<CaService> service;
    std::unique_ptr<EnvGuard> trusted_root;
    int tokens_made = 0;

    // The service's root subject as the version answer names it (RFC 4514 order).
    QString root_subject()
    {
        ProgramResult result = run_program({"openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253",
                                            "-in", service->root_ca_file().string()});
        std::string line = result.output.substr(0, result.output.find('\n'));
        return QString::fromStdString(line.substr(line.find('=') + 1));
    }

    ProgramResult read_object(const std::string& token, const std::string& type, const std::string& id,
                              const std::filesystem::path& out)
    {
        return run_program({"pkcs11-tool", "--module", softhsm_module, "--token-label", token, "--login",
                            "--pin", token_pin, "--read-object", "--type", type, "--id", id, "-o",
                            out.string()});
    }

    void check_token_objects(const std::string& token, const std::vector<Request*>& requests,
                             const Request* issued, const std::filesystem::path& scratch);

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
        QTest::addColumn<bool>("legacy_ra");
        QTest::addColumn<bool>("csr_only");
        QTest::addColumn<int>("additional_keys");
        QTest::addColumn<QString>("default_key");
        QTest::addColumn<QString>("ecdsa_curve");
        // The key pairs in the order made; the first is the one routed to the CA.
        QTest::addColumn<QStringList>("keys");
        // What the user sees between the PIN dialog and the first page of the next round.
        QTest::addColumn<QStringList>("story");

        QTest::newRow("issued, then one request saved")
            << false << false << 1 << "ECDSA" << "P-256" << QStringList{"EC 256", "RSA 2048"}
            << QStringList{generating_keys, generating_request, issuing, "[Username]", "[Enrollment code]",
                           importing, "[Εισαγωγή πιστοποιητικού]", generating_keys, generating_request, saving,
                           "[Δημιουργία αιτημάτων για μελλοντική χρήση]"};
        QTest::newRow("legacy RA")
            << true << false << 0 << "RSA" << "P-256" << QStringList{"RSA 2048"}
            << QStringList{generating_keys, generating_request, submitting, "[Authorization Code]",
                           "[Υποβολή αιτήματος πιστοποιητικού]"};
        QTest::newRow("requests only")
            << false << true << 2 << "ECDSA" << "P-384" << QStringList{"EC 384", "RSA 2048"}
            << QStringList{generating_keys, generating_request, saving, generating_keys, generating_request,
                           saving, "[Δημιουργία αιτημάτων για μελλοντική χρήση]"};
    }

    void enrollment()
    {
        QFETCH(bool, legacy_ra);
        QFETCH(bool, csr_only);
        QFETCH(int, additional_keys);
        QFETCH(QString, default_key);
        QFETCH(QString, ecdsa_curve);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, story);
        const bool routed = !csr_only;
        const bool issue = routed && !legacy_ra;
        const auto saved_count = static_cast<std::size_t>(keys.size() - (routed ? 1 : 0));

        // A fresh token beside those of the earlier rows: the user picks it from the list.
        const std::string token = "e2e token " + std::to_string(++tokens_made);
        ProgramResult made = store->run_init_token(token, token_pin);
        QVERIFY2(made.status == 0, tool_output(made).c_str());
        // SoftHSM2 lists every initialized token and one free one.
        const int listed = tokens_made + 1;

        TempDir work;
        TempDir scratch;
        CwdGuard in_work(work.path());
        QCOMPARE(QString::fromStdString(logging::open("keygen.log")), QString());
        struct CloseLog {
            ~CloseLog() { logging::close(); }
        } close_log;

        SettingsFolder settings;
        std::ostringstream stored;
        stored << "api_host=" << service->host() << "\n"
               << "api_key=" << api_key << "\n"
               << "legacy_ra=" << (legacy_ra ? "true" : "false") << "\n"
               << "csr_only=" << (csr_only ? "true" : "false") << "\n"
               << "additional_keys=" << additional_keys << "\n"
               << "default_key=" << default_key.toStdString() << "\n"
               << "rsa_length=2048\n"
               << "ecdsa_curve=" << ecdsa_curve.toStdString() << "\n"
               << "rsa=true\necdsa=true\n";
        settings.write(stored.str());
        const std::size_t requests_before = service->requests().size();

        Window* window = create_window();
        window->w->worker.candidate_modules = {softhsm_module};
        start_worker(*window);
        finish_startup(*window);
        Keygen& keygen = *window->w;
        // However the row ends, the token is let go as at the program's end, so that
        // the next row's worker finds the module free.
        struct Retire {
            Window* window;
            ~Retire()
            {
                on_quit(*window);
                retire(*window);
            }
        } retire_window{window};

        Trail trail(keygen);
        const std::map<QString, std::string> inputs{{"PIN", token_pin},
                                                    {"Username", username},
                                                    {"Enrollment code", enrollment_code},
                                                    {"Authorization Code", authorization_code}};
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

        // The user waits for the list, picks the new token and presses "Εκκίνηση".
        auto token_index = [&] {
            return keygen.tokens ? keygen.tokens->findText(QString::fromStdString("ΕΔΔΥ: " + token + ", "),
                                                           Qt::MatchStartsWith)
                                 : -1;
        };
        QVERIFY2(wait_until([&] { return token_index() >= 0 && keygen.tokens->count() == listed; },
                            std::chrono::seconds(60)),
                 qPrintable(trail.entries().join(" | ")));
        const QString entry = keygen.tokens->itemText(token_index());
        const std::string serial =
            entry.mid(entry.indexOf("Σειριακός αριθμός: ") + QString("Σειριακός αριθμός: ").size()).toStdString();
        QCOMPARE(serial.size(), std::size_t(16));
        keygen.tokens->setCurrentIndex(token_index());
        auto* start = qobject_cast<QPushButton*>(cell(keygen.layout, 2));
        QVERIFY(start);
        QCOMPARE(start->text(), QString("Εκκίνηση"));
        start->click();

        // The run is over when the page is back at its first stage and lists the
        // tokens again (or nothing more happens).
        wait_until([&] { return trail.entries().count(choose_token) == 2 && keygen.tokens &&
                                keygen.tokens->count() == listed; },
                   std::chrono::seconds(150));
        QStringList expected{searching_modules, searching_tokens, choose_token, connecting, "[PIN]"};
        expected << story << searching_modules << searching_tokens << choose_token;
        if (trail.entries() != expected)
            qInfo().noquote() << "the user saw:\n  " + trail.entries().join("\n  ");
        QCOMPARE(trail.entries(), expected);

        // The About window shows the service's versions.
        QCOMPARE(label_text(window->about->layout(), 2), QString("Έκδοση API: 1.4.2"));
        QCOMPARE(label_text(window->about->layout(), 3), "Έκδοση CA: " + root_subject());

        // What reached the service: the routed request, with what the user typed.
        std::vector<RecordedRequest> recorded = service->requests();
        recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(requests_before));
        std::vector<RecordedRequest> issues, submissions;
        for (const RecordedRequest& r : recorded) {
            if (r.method == "POST" && r.path == "/ca/v1/issue")
                issues.push_back(r);
            if (r.method == "POST" && r.path == "/submit_csr.php")
                submissions.push_back(r);
        }
        QCOMPARE(issues.size(), std::size_t(issue ? 1 : 0));
        QCOMPARE(submissions.size(), std::size_t(legacy_ra && routed ? 1 : 0));

        std::vector<std::unique_ptr<Request>> requests;
        Request* sent = nullptr;
        if (routed) {
            std::string pem;
            if (issue) {
                nlohmann::json body = nlohmann::json::parse(issues[0].body);
                QCOMPARE(body.at("Username").get<std::string>(), username);
                QCOMPARE(body.at("EnrollmentCode").get<std::string>(), enrollment_code);
                QCOMPARE(body.at("APIKey").get<std::string>(), api_key);
                pem = body.at("PKCS10").get<std::string>();
            } else {
                QUrlQuery form(QString::fromStdString(submissions[0].body));
                QCOMPARE(percent_decoded(form.queryItemValue("authcode", QUrl::FullyEncoded)),
                         authorization_code);
                pem = percent_decoded(form.queryItemValue("PKCS10", QUrl::FullyEncoded));
            }
            std::ofstream(scratch.path() / "sent.pem", std::ios::binary) << pem;
            requests.push_back(std::make_unique<Request>());
            sent = requests.back().get();
            check_request(scratch.path() / "sent.pem", *sent);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(QString::fromStdString(sent->key_kind), keys.front());
        }

        // The saved requests: <serial>/<key ID>, each for the key ID it is named by.
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(work.path() / serial))
            for (const auto& file : std::filesystem::directory_iterator(work.path() / serial))
                files.push_back(file.path());
        QCOMPARE(files.size(), saved_count);
        for (const std::filesystem::path& file : files) {
            requests.push_back(std::make_unique<Request>());
            check_request(file, *requests.back());
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(requests.back()->common_name, file.filename().string());
        }

        QStringList kinds;
        std::vector<Request*> all;
        for (const auto& request : requests) {
            QVERIFY2(std::regex_match(request->common_name, std::regex("[0-9a-f]{16}")),
                     request->common_name.c_str());
            QCOMPARE(request->serial_number, serial);
            kinds << QString::fromStdString(request->key_kind);
            all.push_back(request.get());
        }
        kinds.sort();
        keys.sort();
        QCOMPARE(kinds, keys);

        check_token_objects(token, all, issue ? sent : nullptr, scratch.path());
        if (QTest::currentTestFailed())
            return;

        // The log: the milestones of the run, and none of the secrets.
        logging::close();
        const std::string log = read_file(work.path() / "keygen.log");
        for (const std::string& secret : {token_pin, enrollment_code, api_key})
            QVERIFY2(log.find(secret) == std::string::npos, ("the log holds " + secret).c_str());
        const std::vector<std::string> messages = log_messages(log);
        auto count = [&](const std::string& message) {
            return std::count(messages.begin(), messages.end(), message);
        };
        const auto made_keys = static_cast<std::ptrdiff_t>(keys.size());
        QCOMPARE(count("Successfully logged in"), std::ptrdiff_t(1));
        QCOMPARE(count("Key generation succeeded"), made_keys);
        QCOMPARE(count("Generating CSR"), made_keys);
        QCOMPARE(count("Received certificate"), std::ptrdiff_t(issue ? 1 : 0));
        QCOMPARE(count("All certificates have been successfully imported"), std::ptrdiff_t(issue ? 1 : 0));
        QCOMPARE(count("CSR submitted"), std::ptrdiff_t(legacy_ra && routed ? 1 : 0));
        QCOMPARE(count("Saving CSR"), static_cast<std::ptrdiff_t>(saved_count));
        QVERIFY(count("Sending certificate request for " + username) == (issue ? 1 : 0));
    }
};

// Each request's key pair is on the token: a private and a public key with the same
// CKA_ID and the label made from it, the public key the one in the request. An issued
// certificate sits beside its key pair with the same ID and label, and the issuing CA's
// certificate is stored once, without ID; the service's root is not stored.
void EnrollmentTest::check_token_objects(const std::string& token, const std::vector<Request*>& requests,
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

    for (const Request* request : requests) {
        const std::string& id = request->common_name;
        for (std::string_view kind : {"Private Key Object", "Public Key Object"}) {
            std::vector<const TokenObject*> found = with(kind, id);
            QVERIFY2(found.size() == 1, (std::string(kind) + " " + id + "\n" + listing.output).c_str());
            QCOMPARE(found[0]->field("label"), label_of_id(id));
        }
        const std::filesystem::path file = scratch / (id + ".pub.der");
        ProgramResult read = read_object(token, "pubkey", id, file);
        QVERIFY2(read.status == 0, tool_output(read).c_str());
        const std::string der = read_file(file);
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        EvpPkeyPtr on_token(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der.size())));
        QVERIFY(on_token);
        QCOMPARE(EVP_PKEY_eq(on_token.get(), request->key.get()), 1);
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
    ProgramResult read = read_object(token, "cert", issued->common_name, file);
    QVERIFY2(read.status == 0, tool_output(read).c_str());
    const std::string der = read_file(file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr stored(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    QVERIFY(stored);
    QCOMPARE(EVP_PKEY_eq(X509_get0_pubkey(stored.get()), issued->key.get()), 1);
    QCOMPARE(name_entry(X509_get_subject_name(stored.get()), NID_commonName), issued->common_name);
    QCOMPARE(name_entry(X509_get_issuer_name(stored.get()), NID_commonName), std::string("ormelid Test Issuing CA"));
}

QTEST_MAIN(EnrollmentTest)
#include "enrollment_test.moc"
