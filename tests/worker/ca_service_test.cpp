#include "worker/ca_service_worker.h"

#include "fixtures/real_proxies/real_proxies.h"
#include "worker/net/https_client.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <thread>


using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSSLFree<PKCS7_free>>;

// A request for a fresh software key, laid out as the worker keeps it: PEM
// without a final line break.
std::string make_pkcs10(const std::string& common_name)
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509ReqPtr request(X509_REQ_new());
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(request.get(), key.get());
    X509_REQ_sign(request.get(), key.get(), EVP_sha256());
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), request.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(size));
    pem.pop_back();
    return pem;
}

// The common names of the certificates in a PKCS#7 SignedData, or nullopt when the
// bytes are no such thing.
std::optional<Strings> bundle_subjects(const Bytes& der)
{
    const unsigned char* p = der.data();
    Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!bundle || !PKCS7_type_is_signed(bundle.get()))
        return std::nullopt;
    Strings names;
    const STACK_OF(X509)* certs = bundle->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certs, i)), NID_commonName, cn,
                                  sizeof cn);
        names.emplace_back(cn);
    }
    return names;
}

std::string json_escaped_lines(std::string text)
{
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
    return text;
}

Strings header_names(const RecordedRequest& request)
{
    Strings names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    return names;
}

}

TEST_F(CaServiceTest, VersionQuerySendsTheKeyAsTypedAndReportsBothVersions)
{
    worker.get_api_version();
    EXPECT_EQ(sent(), (Strings{"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}));
    EXPECT_EQ(new_log(), "Getting API version\n");

    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/ca/v1/version?APIKey=apikey7Q2%2B%26%23%3D%3F+x");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(header_names(requests[0]), (Strings{"Host", "Accept"}));
}

TEST_F(CaServiceTest, VersionQueryWithoutKeyMakesNoRequestAndSendsNothing)
{
    worker.api_key.set(Secret());
    worker.get_api_version();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(new_log(), "Getting API version\nAPI key not set\n");
}

TEST_F(CaServiceTest, VersionAnswerIsReadWhateverItsStatus)
{
    struct Case {
        json control;
        Strings expected;
    };
    const Strings failed{"apiVersionFail", "Σφάλμα στη σύνδεση με το API", information_text};
    const Case cases[] = {
        {{{"status", 500}}, {"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}},
        {{{"member_case", "lower"}}, {"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}},
        {{{"body", R"({"Success":true})"}}, {"apiVersion", "", ""}},
        {{{"body", R"({"Success":false,"Api":"1","Ca":"2","Error":"key revoked"})"}}, failed},
        {{{"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}}, failed},
    };
    for (const Case& c : cases) {
        service->set_control(c.control);
        worker.get_api_version();
        EXPECT_EQ(sent(), c.expected) << c.control;
        EXPECT_EQ(new_log(), "Getting API version\n") << c.control;
    }
}

TEST_F(CaServiceTest, IssueDeliversTheBundleOfARealCertificate)
{
    worker.pkcs10 = make_pkcs10("ormelid test key");
    worker.get_cert("alice", Secret(code_text));
    EXPECT_EQ(sent(), Strings{"certificateReceived"});
    EXPECT_EQ(bundle_subjects(worker.certs),
              (Strings{"ormelid test key", "ormelid Test Issuing CA", "ormelid Test Root CA"}));

    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/ca/v1/issue");
    EXPECT_EQ(header_names(requests[0]), (Strings{"Host", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"APIKey":"apikey7Q2+\u0026#=? x","EnrollmentCode":"enroll5X8\u003c\u0026\u003e","PKCS10":")"
                                    + json_escaped_lines(worker.pkcs10) + R"(","Username":"alice"})");

    const std::string lines = new_log();
    EXPECT_TRUE(lines.starts_with("Sending certificate request for alice\nReceived certificate\n"
                                  "-----BEGIN CERTIFICATE-----\n"))
        << lines;
    EXPECT_TRUE(lines.ends_with("-----END CERTIFICATE-----\n")) << lines;
}

TEST_F(CaServiceTest, IssueWithoutKeyMakesNoRequest)
{
    worker.api_key.set(Secret());
    worker.certs = {1, 2, 3};
    worker.get_cert("alice", Secret(code_text));
    EXPECT_EQ(sent(), (Strings{"opFailed", "2", "Έκδοση πιστοποιητικού",
                               "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών."}));
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(new_log(), "API key not set\n");
    EXPECT_EQ(worker.certs, (Bytes{1, 2, 3}));
}

// A credential store that never hands the key over: the issue stops waiting and is
// reported as one without a key, and no request is made.
TEST_F(CaServiceTest, AnIssueDoesNotWaitForeverForTheStoredKey)
{
    worker.api_key.set(Secret());
    worker.api_key.expect();
    worker.api_key_wait = std::chrono::milliseconds(200);
    worker.get_cert("alice", Secret(code_text));
    EXPECT_EQ(sent(), (Strings{"opFailed", "2", "Έκδοση πιστοποιητικού",
                               "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών."}));
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(new_log(), "The stored API key did not arrive in time\nAPI key not set\n");
    // The key that comes later is used by the next issue.
    worker.api_key.set(Secret(std::string("late-key")));
    worker.get_cert("alice", Secret(code_text));
    EXPECT_EQ(new_requests().size(), 1u);
}

TEST_F(CaServiceTest, IssueRefusalsShowTheServiceTextOrItsMeaning)
{
    const std::string wrong_pair = "Λανθασμένος συνδυασμός username/enrollment code!";
    struct Case {
        json control;
        std::string error_logged;
        std::string shown;
    };
    auto refusal = [](const std::string& error) {
        return json{{"body", json{{"Success", false}, {"Error", error}}.dump()}};
    };
    const std::string invalid_password = "(soap:Server) Got request for user with invalid password: ";
    const std::string generated =
        "(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: ";
    const Case cases[] = {
        {refusal("(soap:Server) Wrong username or password"), "(soap:Server) Wrong username or password",
         wrong_pair},
        {refusal(invalid_password + "bob."), invalid_password + "bob.", wrong_pair},
        {refusal(generated + "bob."), generated + "bob.", "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!"},
        {refusal(invalid_password + "alice."), invalid_password + "alice.", invalid_password + "alice."},
        {refusal("(soap:server) wrong username or password"), "(soap:server) wrong username or password",
         "(soap:server) wrong username or password"},
        {refusal("Ο λογαριασμός έληξε"), "Ο λογαριασμός έληξε", "Ο λογαριασμός έληξε"},
        {refusal(""), "", ""},
        {{{"body", R"({"success":false,"error":"(soap:Server) Wrong username or password"})"}},
         "(soap:Server) Wrong username or password", wrong_pair},
    };
    worker.certs = {1, 2, 3};
    for (const Case& c : cases) {
        service->set_control(c.control);
        worker.get_cert("bob", Secret(code_text));
        EXPECT_EQ(sent(), (Strings{"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", c.shown}))
            << c.control;
        EXPECT_EQ(new_log(), "Sending certificate request for bob\nCertificate issuance failed\n"
                                 + c.error_logged + "\n")
            << c.control;
        EXPECT_EQ(worker.certs, (Bytes{1, 2, 3})) << c.control;
    }
}

// Only "Success" false as a boolean is the service's refusal; any other answer that
// issues nothing is said to be unreadable, with its status in the details, so that
// nobody takes a gateway's page for the service's blank refusal.
TEST_F(CaServiceTest, AnswersThatAreNoRefusalAreShownAsUnreadable)
{
    struct Case {
        json control;
        std::string status;
    };
    const Case cases[] = {
        {{{"body", "<html><body>Maintenance</body></html>"}, {"content_type", "text/html"}}, "200 OK"},
        {{{"status", 502}, {"body", ""}}, "502 Bad Gateway"},
        {{{"status", 429}, {"body", R"({"Success":false,"Error":""})"}}, "429 Too Many Requests"},
        {{{"body", R"({"Success":null,"Error":"E"})"}}, "200 OK"},
    };
    worker.certs = {1, 2, 3};
    for (const Case& c : cases) {
        service->set_control(c.control);
        worker.get_cert("bob", Secret(code_text));
        EXPECT_EQ(sent(), (Strings{"failureDetails", "Διακομιστής: " + service->host() + "\nΚατάσταση HTTP: " + c.status,
                                   "opFailed", "2", "Έκδοση πιστοποιητικού",
                                   "Η απάντηση της υπηρεσίας έκδοσης πιστοποιητικών δεν ήταν δυνατό να διαβαστεί."}))
            << c.control;
        EXPECT_EQ(new_log(), "Sending certificate request for bob\nCertificate issuance failed\n"
                             "The answer was not the CA service's: " + c.status + "\n")
            << c.control;
        EXPECT_EQ(worker.certs, (Bytes{1, 2, 3})) << c.control;
        EXPECT_EQ(worker.pair_standing, PKCS11Worker::PairStanding::out) << c.control;
    }
}

// Cancel ends the exchange the user saw start. Pressed while a version query that
// was queued before the issue still runs, it leaves the query alone and ends the
// issue before anything is sent; the next issue has a request of its own.
TEST_F(CaServiceTest, ACancelEndsItsOwnExchangeAndNoOther)
{
    service->set_control({{"version_delay", 1.5}});
    const std::shared_ptr<std::atomic<bool>> cancel = worker.prepare_exchange_cancel();
    std::thread press([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (service->requests().size() == requests_seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel->store(true);
    });
    worker.get_api_version();
    press.join();
    const Strings version = sent();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version[0], "apiVersion");

    worker.get_cert("bob", Secret(code_text));
    Strings report = sent();
    ASSERT_EQ(report.size(), 6u);
    EXPECT_NE(report[1].find("\nΑιτία: Η επικοινωνία διακόπηκε από τον χρήστη."), std::string::npos) << report[1];
    EXPECT_EQ(Strings(report.begin() + 2, report.end()), issue_not_sent);
    auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path.substr(0, 15), "/ca/v1/version?");

    service->set_control(json::object());
    worker.get_cert("bob", Secret(code_text));
    EXPECT_EQ(sent().at(1), "3");
    requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ca/v1/issue");
}

TEST_F(CaServiceTest, IssueSucceedsOnTheSuccessMemberAlone)
{
    struct Case {
        json control;
        std::optional<Strings> subjects;
    };
    const Strings chain{"ormelid test key", "ormelid Test Issuing CA", "ormelid Test Root CA"};
    const Case cases[] = {
        {{{"status", 500}}, chain},
        {{{"member_case", "lower"}}, chain},
        // An empty bundle still counts as received; the import then fails on it.
        {{{"body", R"({"Success":true,"Certificate":"","Pkcs7":""})"}}, std::nullopt},
    };
    worker.pkcs10 = make_pkcs10("ormelid test key");
    for (const Case& c : cases) {
        worker.certs = {1, 2, 3};
        service->set_control(c.control);
        worker.get_cert("alice", Secret(code_text));
        EXPECT_EQ(sent(), Strings{"certificateReceived"}) << c.control;
        EXPECT_EQ(bundle_subjects(worker.certs), c.subjects) << c.control;
        if (!c.subjects) {
            EXPECT_TRUE(worker.certs.empty()) << c.control;
        }
    }
}

TEST_F(CaServiceTest, LegacyRaGetsTheFormAndNoApiKey)
{
    worker.api_key.set(Secret());
    worker.submit_csr(Secret(authcode_text));
    EXPECT_EQ(sent(), Strings{"CSRsubmitted"});
    EXPECT_EQ(new_log(), "Submitting CSR to the legacy RA\nCSR submitted\nCSR received\n");

    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/submit_csr.php");
    EXPECT_EQ(header_names(requests[0]), (Strings{"Host", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "PKCS10=-----BEGIN+CERTIFICATE+REQUEST-----%0AMIIB%2B%2F9%3D%0A-----END+"
                                "CERTIFICATE+REQUEST-----&authcode=authcode3M1+%2B");

    // A long acknowledgement is cut in the log.
    service->set_control({{"body", "x" + std::string(5000, 'y')}});
    worker.submit_csr(Secret(authcode_text));
    EXPECT_EQ(sent(), Strings{"CSRsubmitted"});
    EXPECT_EQ(new_log(), "Submitting CSR to the legacy RA\nCSR submitted\nx" + std::string(1999, 'y') + "…\n");
}

TEST_F(CaServiceTest, LegacyRaRefusalsShowStatusAndBody)
{
    std::string long_page;
    for (int i = 0; i < 3000; ++i)
        long_page += "α";
    const std::string shown_page = long_page.substr(0, 2000) + "…";
    struct Case {
        json control;
        std::string text;
    };
    const Case cases[] = {
        {{{"status", 201}, {"body", "filed for later"}}, "201 Created: filed for later"},
        {{{"status", 500}, {"body", ""}}, "500 Internal Server Error: "},
        {{{"status", 404}, {"reason", "No Such Form"}, {"body", "gone"}}, "404 No Such Form: gone"},
        // The body breaks off: what came before the fault is the body.
        {{{"status", 500}, {"body", "partial"}, {"truncate", true}}, "500 Internal Server Error: partial"},
        // A long page is cut for the log and the dialog, never inside a character.
        {{{"status", 500}, {"body", long_page}}, "500 Internal Server Error: " + shown_page},
    };
    for (const Case& c : cases) {
        service->set_control(c.control);
        worker.submit_csr(Secret(authcode_text));
        EXPECT_EQ(sent(), (Strings{"opFailed", "3", "Σφάλμα στην υποβολή του CSR", c.text})) << c.control;
        EXPECT_EQ(new_log(), "Submitting CSR to the legacy RA\nCSR submission failed\n" + c.text + "\n")
            << c.control;
    }
}

TEST_F(CaServiceTest, EveryOperationReportsTransportFailures)
{
    struct Condition {
        const char* name;
        std::string host;
        json control;
        std::string description;  // a part of the logged description
        std::string cause;        // the failure dialog's details say this
    };
    const std::string host = service->host();
    const std::string untrusted_root =
        "Το πιστοποιητικό του διακομιστή δεν οδηγεί σε αρχή πιστοποίησης που εμπιστεύεται αυτός ο υπολογιστής.";
    const std::string other_name = "Το πιστοποιητικό του διακομιστή έχει εκδοθεί για άλλο όνομα διακομιστή.";
    const std::string redirected = "Η υπηρεσία παρέπεμψε το αίτημα σε άλλη διεύθυνση, και η παραπομπή δεν ακολουθήθηκε.";
    const std::string no_answer = "Το αίτημα στάλθηκε, αλλά η υπηρεσία δεν απάντησε εντός του χρονικού ορίου.";
    const Condition conditions[] = {
        {"refused connection", "127.0.0.1:1", json::object(), "Failed to connect to 127.0.0.1 port 1",
         "Η σύνδεση απορρίφθηκε ή ο διακομιστής δεν είναι προσβάσιμος."},
        {"unknown name", "ca.ormelid.invalid", json::object(), "ca.ormelid.invalid",
         "Το όνομα του διακομιστή (ή του διαμεσολαβητή) δεν βρέθηκε."},
        {"untrusted root", "127.0.0.1:" + std::to_string(service->untrusted_port()), json::object(),
         "unable to get local issuer certificate", untrusted_root},
        {"other host name", "127.0.0.1:" + std::to_string(service->wrong_host_port()), json::object(),
         "no alternative certificate subject name matches target host name '127.0.0.1'", other_name},
        {"no host", "", json::object(), "The URL names no host", "Δεν έχει οριστεί διακομιστής στις επιλογές."},
        {"11 redirects", host, {{"redirects", 11}}, "Maximum (10) redirects followed", redirected},
        {"redirect to http", host, {{"redirects", 1}, {"redirect_scheme", "http"}},
         "Redirect to another origin refused: http://127.0.0.1:" + std::to_string(service->port()), redirected},
        {"no answer", host, {{"hang", true}}, "Operation timed out after", no_answer},
        {"body slower than the limit", host, {{"trickle", true}}, "Operation timed out after", no_answer},
        {"2 MiB header line", host, {{"header_size", 2 * 1024 * 1024}}, "The response's headers are too large",
         "Το αίτημα στάλθηκε, αλλά η απάντηση της υπηρεσίας δεν ήταν δυνατό να διαβαστεί."},
    };
    worker.https = std::make_shared<HttpsClient>();
    worker.https->limits.exchange = 2s;
    worker.certs = {1, 2, 3};
    for (const Condition& c : conditions) {
        worker.api_host.set(c.host);
        service->set_control(c.control);
        for (const TransportFailure& op : transport_failures()) {
            const auto start = std::chrono::steady_clock::now();
            expect_transport_failure(op, c.name, c.description, c.cause);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name << ", " << op.name;
        }
    }
    EXPECT_EQ(worker.certs, (Bytes{1, 2, 3}));
}

TEST_F(CaServiceTest, OverHttp2TheStatusTextTakesTheStandardPhrase)
{
    const std::optional<int> port = service->http2_port();
    if (!port)
        GTEST_SKIP() << "nghttpx (nghttp2-proxy) is not installed";
    worker.api_host.set("127.0.0.1:" + std::to_string(*port));

    worker.get_api_version();
    EXPECT_EQ(sent(), (Strings{"apiVersion", "1.4.2", "CN=ormelid Test Root CA,O=ormelid tests"}));
    // HTTP/2 has no reason phrase, so the one the service chose is lost on the way.
    service->set_control({{"status", 201}, {"reason", "Filed Away"}, {"body", "later"}});
    worker.submit_csr(Secret(authcode_text));
    EXPECT_EQ(sent(), (Strings{"opFailed", "3", "Σφάλμα στην υποβολή του CSR", "201 Created: later"}));

    // nghttpx marks what it passes on with the protocol it was spoken to in.
    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(request.header("Via"), "2 nghttpx") << request.path;
}

TEST_F(CaServiceTest, TenRedirectsInARowAreFollowed)
{
    service->set_control({{"redirects", 10}});
    worker.pkcs10 = make_pkcs10("ormelid test key");

    worker.get_api_version();
    worker.get_cert("alice", Secret(code_text));
    worker.submit_csr(Secret(authcode_text));
    const Strings received = sent();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0], "apiVersion");
    EXPECT_EQ(received[3], "certificateReceived");
    EXPECT_EQ(received[4], "CSRsubmitted");
    EXPECT_TRUE(bundle_subjects(worker.certs));

    // Eleven requests each; the POST bodies travel with every 307 redirect.
    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 33u);
    for (std::size_t op = 0; op < 3; ++op) {
        const RecordedRequest& first = requests[op * 11];
        const RecordedRequest& last = requests[op * 11 + 10];
        EXPECT_EQ(last.path, "/r/0" + first.path);
        EXPECT_EQ(last.body, first.body);
        EXPECT_EQ(last.method, first.method);
    }
}

// The version queries share a connection; an exchange that carries credentials
// closes its own when it ends, so that no buffer of it is kept for a next one.
TEST_F(CaServiceTest, OneConnectionServesSeveralQueriesAndNoneOutlivesCredentials)
{
    worker.get_api_version();
    worker.get_api_version();
    worker.submit_csr(Secret(authcode_text));
    worker.get_api_version();
    worker.get_cert("bob", Secret(code_text));
    worker.get_api_version();
    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].peer_port, requests[0].peer_port);
    EXPECT_EQ(requests[2].peer_port, requests[0].peer_port);
    EXPECT_NE(requests[3].peer_port, requests[2].peer_port);
    EXPECT_EQ(requests[4].peer_port, requests[3].peer_port);
    EXPECT_NE(requests[5].peer_port, requests[4].peer_port);
}

TEST_F(CaServiceTest, ServiceTextsAreCutToAPageBeforeTheyAreLoggedOrSent)
{
    // Megabytes of text would freeze the window that lays them out. The cut never
    // splits a character: "x" and 999 two-byte letters make the first 2000 bytes.
    const auto letters = [](std::size_t count) {
        std::string text = "x";
        for (std::size_t i = 0; i < count; ++i)
            text += "ω";
        return text;
    };
    const std::string page = letters(999) + "…";
    // Only sizes and the first bytes when they differ: the texts are megabytes long.
    const auto expect_texts = [](const Strings& got, const Strings& expected) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].size() << " bytes, starting "
                                               << got[i].substr(0, 60);
    };

    service->set_control({{"body", json{{"Success", false}, {"Error", letters(1'500'000)}}.dump()}});
    worker.get_cert("bob", Secret(code_text));
    expect_texts(sent(), {"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", page});
    expect_texts({new_log()}, {"Sending certificate request for bob\nCertificate issuance failed\n" + page + "\n"});

    service->set_control({{"body", json{{"Success", true}, {"Api", letters(900'000)}, {"Ca", "1" + letters(900'000)}}.dump()}});
    worker.get_api_version();
    expect_texts(sent(), {"apiVersion", page, "1" + page});
    EXPECT_EQ(new_log(), "Getting API version\n");

    // A recognised text is recognised on the whole text, however long the username.
    const std::string long_user(3000, 'u');
    service->set_control({{"body", json{{"Success", false},
                                        {"Error", "(soap:Server) Got request for user with invalid password: "
                                                      + long_user + "."}}
                                       .dump()}});
    worker.get_cert(long_user, Secret(code_text));
    EXPECT_EQ(sent(), (Strings{"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού",
                               "Λανθασμένος συνδυασμός username/enrollment code!"}));
}

TEST_F(CaServiceTest, BehindNginxEveryProtocolAndTlsVersionServes)
{
    if (!NginxFront::installed())
        GTEST_SKIP() << "nginx is not installed";
    struct Case {
        bool http2;
        const char* tls_versions;
        std::string front;  // what nginx saw of the client: protocol and TLS version
    };
    const Case cases[] = {
        {true, "TLSv1.2 TLSv1.3", "HTTP/2.0 TLSv1.3"},
        {true, "TLSv1.3", "HTTP/2.0 TLSv1.3"},
        {true, "TLSv1.2", "HTTP/2.0 TLSv1.2"},
        {false, "TLSv1.3", "HTTP/1.1 TLSv1.3"},
        {false, "TLSv1.2", "HTTP/1.1 TLSv1.2"},
    };
    worker.pkcs10 = make_pkcs10("ormelid test key");
    for (const Case& c : cases) {
        NginxFront nginx(*service, c.http2, c.tls_versions);
        worker.api_host.set("127.0.0.1:" + std::to_string(nginx.port()));
        worker.get_api_version();
        worker.get_cert("alice", Secret(code_text));
        worker.submit_csr(Secret(authcode_text));
        const Strings received = sent();
        ASSERT_EQ(received.size(), 5u) << c.front;
        EXPECT_EQ(received[0], "apiVersion") << c.front;
        EXPECT_EQ(received[3], "certificateReceived") << c.front;
        EXPECT_EQ(received[4], "CSRsubmitted") << c.front;
        EXPECT_TRUE(bundle_subjects(worker.certs)) << c.front;
        for (const RecordedRequest& request : new_requests())
            EXPECT_EQ(request.header("X-Front"), c.front) << request.path;
        new_log();
    }
}
