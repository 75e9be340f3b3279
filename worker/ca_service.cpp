#include "worker/pkcs11worker.h"

#include "protocol/names.h"
#include "worker/x509/bundle_decoding.h"
#include "worker/net/ca_messages.h"
#include "worker/net/form_encoding.h"
#include "worker/net/https_client.h"
#include "worker/base/control_escape.h"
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

// The legacy RA's body is shown in the log and in a dialog: a page of text at most.
constexpr std::size_t shown_body_limit = 2000;

std::string shown_body(const std::string& body)
{
    if (body.size() <= shown_body_limit)
        return body;
    std::size_t end = shown_body_limit;
    // Not inside a UTF-8 sequence: back up over its continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80)
        --end;
    return body.substr(0, end) + "…";
}

// The service's certificate text, logged with its line breaks only when it is a
// certificate in PEM; anything else goes on one line.
std::string certificate_log_text(const std::string& text)
{
    return certificate_pem_of(text).value_or(escape_controls(text));
}

HttpsClient& client_of(std::shared_ptr<HttpsClient>& https)
{
    if (!https)
        https = std::make_shared<HttpsClient>();
    return *https;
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

    const HttpsResult result = client_of(https).get(version_url(host, key).reveal());
    if (result.transport_error) {
        logging::line("Failed to get API version");
        logging::line(escape_controls(*result.transport_error));
        report_api_unreachable();
        return;
    }

    const VersionResponse version = read_version_response(result.body);
    if (version.success) {
        send_message(message::apiVersion, {version.api, version.ca});
        return;
    }
    send_message(message::apiVersionFail,
                 {version_failure_title,
                  "Δεν ήταν δυνατή η λήψη πληροφοριών σχετικά με το API.\n"
                  "H έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί."});
}

void PKCS11Worker::report_api_unreachable()
{
    send_message(message::apiVersionFail, {version_failure_title,
                                           "Δεν ήταν δυνατή η σύνδεση με το API.\n"
                                           "H έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί."});
}

void PKCS11Worker::get_cert(const std::string& username, Secret enrollment_code)
{
    const Secret key = api_key.wait_get();
    const std::string host = api_host.get();
    if (key.empty()) {
        logging::line("API key not set");
        report_failure(2, issue_title,
                       "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών.");
        return;
    }

    const Secret request = issue_request_body(key, enrollment_code, pkcs10, username);
    logging::write("Sending certificate request for", escape_controls(username));
    const HttpsResult result = client_of(https).post("https://" + host + "/ca/v1/issue",
                                                     "application/json", request.reveal());
    if (result.transport_error) {
        if (result.request_sent)
            note_pair(PairStanding::out, "its request may have reached the CA service, whose answer was lost");
        logging::line("Failed to send the certificate request");
        logging::line(escape_controls(*result.transport_error));
        report_failure(2, issue_title, not_sent_text);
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
    if (response.answered)
        note_pair(PairStanding::refused);
    else
        note_pair(PairStanding::out, "the CA service's answer to its request could not be read");
    logging::line("Certificate issuance failed");
    logging::line(escape_controls(response.error));
    report_failure(3, issue_refused_title, issue_error_text(response.error, username));
}

void PKCS11Worker::submit_csr(Secret authorization_code)
{
    const std::string host = api_host.get();
    const Secret form = legacy_ra_form(pkcs10, authorization_code);
    logging::line("Submitting CSR to the legacy RA");
    const HttpsResult result = client_of(https).post(
        "https://" + host + "/submit_csr.php", "application/x-www-form-urlencoded", form.reveal());
    if (result.transport_error) {
        if (result.request_sent)
            note_pair(PairStanding::out, "its request may have reached the legacy RA, whose answer was lost");
        logging::line("Failed to submit the CSR");
        logging::line(escape_controls(*result.transport_error));
        report_failure(2, submit_title, not_sent_text);
        return;
    }

    if (result.status == 200) {
        note_pair(PairStanding::out, "the legacy RA accepted its request");
        logging::line("CSR submitted");
        logging::line(escape_controls(shown_body(result.body)));
        send_message(message::CSRsubmitted);
        return;
    }
    note_pair(PairStanding::out, "the legacy RA answered " + result.status_text());
    const std::string status_and_body = result.status_text() + ": " + shown_body(result.body);
    logging::line("CSR submission failed");
    logging::line(escape_controls(status_and_body));
    report_failure(3, submit_refused_title, status_and_body);
}
