#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/x509/bundle_decoding.h"
#include "worker/net/ca_messages.h"
#include "worker/net/form_encoding.h"
#include "worker/net/http2_allocation.h"
#include "worker/net/https_client.h"
#include "worker/base/control_escape.h"
#include "worker/base/shown_text.h"
#include "worker/failure_details.h"
#include "worker/log.h"
#include "worker/x509/certificate_pem.h"

// The CA service (version query and certificate issue) and the legacy RA.

namespace {

constexpr const char* version_failure_title = "Σφάλμα στη σύνδεση με το API";
constexpr const char* issue_title = "Έκδοση πιστοποιητικού";
constexpr const char* issue_refused_title = "Σφάλμα στην έκδοση του πιστοποιητικού";
constexpr const char* submit_title = "Υποβολή CSR";
constexpr const char* submit_refused_title = "Σφάλμα στην υποβολή του CSR";
constexpr const char* not_sent_text = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
constexpr const char* unreadable_answer_text =
    "Η απάντηση της υπηρεσίας έκδοσης πιστοποιητικών δεν ήταν δυνατό να διαβαστεί.";

// For the CA service a body that did not arrive whole is no answer: cut JSON reads
// as a refusal with no cause. Why there is no whole answer, when there is none.
const std::optional<std::string>& no_whole_answer(const HttpsResult& result)
{
    return result.transport_error ? result.transport_error : result.body_fault;
}

// The service's certificate text, logged with its line breaks only when it is a
// certificate in PEM; anything else goes on one line.
std::string certificate_log_text(const std::string& text)
{
    return certificate_pem_of(text).value_or(escape_controls(text));
}

// The shared client, for an exchange that the given request (if any) can cancel.
HttpsClient& client_of(std::shared_ptr<HttpsClient>& https, std::atomic<bool>* cancel_request,
                       bool system_proxy)
{
    if (!https)
        https = std::make_shared<HttpsClient>();
    https->cancel = cancel_request;
    https->system_proxy = system_proxy;
    return *https;
}

// What the client noted about the exchange (the proxy chosen, a revocation that
// could not be checked), before what the exchange gave.
void log_notes(const HttpsResult& result)
{
    for (const std::string& note : result.notes)
        logging::line(escape_controls(note));
}

// Gateways, proxies and overloaded servers in front of the service answer with
// statuses of their own, and some with a JSON body of their own; the service behind
// them may still have issued the certificate.
bool status_of_a_gateway_or_server_fault(long status)
{
    return (status >= 500 && status <= 599) || status == 408 || status == 429;
}

// Only the service's own "no" means that no certificate exists for the request.
bool refused_by_the_service(const IssueResponse& response, long status)
{
    return response.refused && !status_of_a_gateway_or_server_fault(status);
}

// libcurl's HTTP/2 sessions keep the request's frames; said once in the log when
// they are not made on the wiping memory functions.
void note_unwiped_http2(const HttpsResult& result)
{
    static bool said = false;
    if (result.http2 && !said && !http2_sessions_wiped()) {
        said = true;
        logging::line("libcurl made its HTTP/2 session without the program's memory functions: "
                      "its buffers are not wiped when freed");
    }
}

// The key is form-encoded in the query, so that "+", "&" or "#" in it reach the
// service as typed instead of changing the URL's meaning.
Secret version_url(const std::string& host, const Secret& api_key)
{
    std::string url;
    // Room for the longest encoding up front, so that no unwiped copy is left behind.
    url.reserve(host.size() + api_key.reveal().size() * 3 + 64);
    url.append("https://").append(host).append("/ca/v1/version?APIKey=");
    append_form_encoded(url, api_key.reveal());
    return Secret(std::move(url));
}

}

void PKCS11Worker::get_api_version()
{
    // The user interface asks only once the stored key has arrived (or none could be
    // read): this never waits for the credential store.
    const Secret key = api_key.get();
    const std::string host = api_host.get();
    logging::line("Getting API version");
    if (key.empty()) {
        logging::line("API key not set");
        return;
    }

    // Nothing the user sees waits for the version query: no Cancel reaches it.
    const HttpsResult result = client_of(https, nullptr, system_proxy.get()).get(version_url(host, key).reveal());
    log_notes(result);
    note_unwiped_http2(result);
    if (const auto& failure = no_whole_answer(result)) {
        logging::line("Failed to get API version");
        logging::line(escape_controls(*failure));
        report_api_unreachable();
        return;
    }

    const VersionResponse version = read_version_response(result.body);
    if (version.success) {
        send_message(message::apiVersion, {shown_text(version.api), shown_text(version.ca)});
        return;
    }
    send_message(message::apiVersionFail,
                 {version_failure_title,
                  "Δεν ήταν δυνατή η λήψη πληροφοριών σχετικά με το API.\n"
                  "H έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί."});
}

std::shared_ptr<std::atomic<bool>> PKCS11Worker::prepare_exchange_cancel()
{
    auto request = std::make_shared<std::atomic<bool>>(false);
    next_exchange_cancel.set(request);
    return request;
}

std::shared_ptr<std::atomic<bool>> PKCS11Worker::take_exchange_cancel()
{
    std::shared_ptr<std::atomic<bool>> request = next_exchange_cancel.take();
    return request ? request : std::make_shared<std::atomic<bool>>(false);
}

void PKCS11Worker::report_api_unreachable()
{
    send_message(message::apiVersionFail, {version_failure_title,
                                           "Δεν ήταν δυνατή η σύνδεση με το API.\n"
                                           "H έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί."});
}

void PKCS11Worker::get_cert(const std::string& username, Secret enrollment_code)
{
    const Secret key = api_key.wait_get_for(api_key_wait);
    const std::string host = api_host.get();
    if (api_key.expected())
        logging::line("The stored API key did not arrive in time");
    if (key.empty()) {
        logging::line("API key not set");
        report_failure(2, issue_title,
                       "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών.");
        return;
    }

    const std::shared_ptr<std::atomic<bool>> cancel = take_exchange_cancel();
    const Secret request = issue_request_body(key, enrollment_code, pkcs10, username);
    logging::write("Sending certificate request for", escape_controls(username));
    const HttpsResult result = client_of(https, cancel.get(), system_proxy.get())
                                   .post("https://" + host + "/ca/v1/issue", "application/json", request.reveal(),
                                         HttpsClient::Connection::close);
    https->cancel = nullptr;
    log_notes(result);
    note_unwiped_http2(result);
    if (const auto& failure = no_whole_answer(result)) {
        if (result.request_sent || result.body_fault)
            note_pair(PairStanding::out, "its request may have reached the CA service, whose answer was lost");
        logging::line("Failed to send the certificate request");
        logging::line(escape_controls(*failure));
        report_failure(2, issue_title, not_sent_text, transport_details(host, result));
        return;
    }

    const IssueResponse response = read_issue_response(result.body);
    if (response.success) {
        note_pair(PairStanding::out, "the CA service issued a certificate for it that is not on the token");
        logging::line("Received certificate");
        certs = decode_bundle_text(response.pkcs7);
        logging::line(certificate_log_text(response.certificate));
        send_message(message::certificateReceived);
        return;
    }
    const bool refused = refused_by_the_service(response, result.status);
    if (refused)
        note_pair(PairStanding::refused);
    else
        note_pair(PairStanding::out, "the CA service's answer to its request (" + escape_controls(result.status_text())
                                         + ") was no refusal");
    logging::line("Certificate issuance failed");
    // The service's own words, even through a gateway's status: the user can act on them.
    if (refused || (response.refused && !response.error.empty())) {
        logging::line(escape_controls(shown_text(response.error)));
        // Recognised on the whole text; what is shown is a page at most.
        report_failure(3, issue_refused_title, shown_text(issue_error_text(response.error, username)));
        return;
    }
    logging::line("The answer was not the CA service's: " + escape_controls(result.status_text()));
    report_failure(2, issue_title, unreadable_answer_text, answer_details(host, result));
}

void PKCS11Worker::submit_csr(Secret authorization_code)
{
    const std::string host = api_host.get();
    const Secret form = legacy_ra_form(pkcs10, authorization_code);
    logging::line("Submitting CSR to the legacy RA");
    const std::shared_ptr<std::atomic<bool>> cancel = take_exchange_cancel();
    const HttpsResult result = client_of(https, cancel.get(), system_proxy.get())
                                   .post("https://" + host + "/submit_csr.php", "application/x-www-form-urlencoded",
                                         form.reveal(), HttpsClient::Connection::close);
    https->cancel = nullptr;
    log_notes(result);
    note_unwiped_http2(result);
    if (result.transport_error) {
        if (result.request_sent)
            note_pair(PairStanding::out, "its request may have reached the legacy RA, whose answer was lost");
        logging::line("Failed to submit the CSR");
        logging::line(escape_controls(*result.transport_error));
        report_failure(2, submit_title, not_sent_text, transport_details(host, result));
        return;
    }

    if (result.status == 200) {
        note_pair(PairStanding::out, "the legacy RA accepted its request");
        logging::line("CSR submitted");
        logging::line(escape_controls(shown_text(result.body)));
        send_message(message::CSRsubmitted);
        return;
    }
    note_pair(PairStanding::out, "the legacy RA answered " + result.status_text());
    const std::string status_and_body = result.status_text() + ": " + shown_text(result.body);
    logging::line("CSR submission failed");
    logging::line(escape_controls(status_and_body));
    report_failure(3, submit_refused_title, status_and_body);
}
