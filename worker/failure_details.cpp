/*
 * Builds the plain Greek detail text of failure dialogs: a server line, a cause chosen from the
 * transport fault or certificate cause, and any description, PKCS#11 return code, or save folder,
 * file and reason. Each piece of text that comes from outside goes through outside() before it is
 * joined, while the fixed Greek sentences are added as they are.
 */
#include "worker/failure_details.h"

#include "worker/base/control_escape.h"
#include "worker/base/shown_text.h"
#include "worker/net/https_client.h"
#include "worker/pkcs11/pkcs11_error.h"

#include <cstdio>

namespace {

// Text from outside (a host typed in the options, libcurl's words, a token's serial):
// one page at most, control characters made visible; a Windows path keeps its
// backslashes as they are.
std::string outside(std::string_view text)
{
    return escape_controls(shown_text(text), true);
}

std::string server_line(std::string_view host)
{
    // An empty host is shown as a fixed placeholder, so the line never ends bare after the colon.
    return "Διακομιστής: " + (host.empty() ? std::string("(κενός)") : outside(host));
}

std::string_view certificate_text(CertificateCause cause)
{
    // Both none and other leave the switch and get the general untrusted-certificate sentence
    // below it.
    switch (cause) {
    case CertificateCause::untrusted_root:
        return "Το πιστοποιητικό του διακομιστή δεν οδηγεί σε αρχή πιστοποίησης που εμπιστεύεται αυτός ο υπολογιστής.";
    case CertificateCause::revoked:
        return "Το πιστοποιητικό του διακομιστή, ή της αρχής που το εξέδωσε, έχει ανακληθεί.";
    case CertificateCause::expired:
        return "Το πιστοποιητικό του διακομιστή, ή της αρχής που το εξέδωσε, έχει λήξει ή δεν ισχύει ακόμη.";
    case CertificateCause::wrong_name:
        return "Το πιστοποιητικό του διακομιστή έχει εκδοθεί για άλλο όνομα διακομιστή.";
    case CertificateCause::distrusted:
        return "Το πιστοποιητικό του διακομιστή, ή της αρχής που το εξέδωσε, έχει χαρακτηριστεί μη έμπιστο σε αυτόν τον "
               "υπολογιστή.";
    case CertificateCause::none:
    case CertificateCause::other:
        break;
    }
    return "Το πιστοποιητικό του διακομιστή δεν είναι έμπιστο.";
}

std::string_view fault_text(const HttpsResult& result)
{
    switch (result.fault) {
    case TransportFault::no_host:
        return "Δεν έχει οριστεί διακομιστής στις επιλογές.";
    case TransportFault::name_not_found:
        return "Το όνομα του διακομιστή (ή του διαμεσολαβητή) δεν βρέθηκε.";
    case TransportFault::connection_failed:
        return "Η σύνδεση απορρίφθηκε ή ο διακομιστής δεν είναι προσβάσιμος.";
    case TransportFault::untrusted_certificate:
        // An untrusted certificate is told apart further by result.certificate, which
        // certificate_text maps.
        return certificate_text(result.certificate);
    case TransportFault::tls_failed:
        return "Απέτυχε η ασφαλής σύνδεση (TLS) με τον διακομιστή.";
    case TransportFault::timed_out:
        // Whether the request had been sent in full picks the sentence: sent but unanswered blames
        // the service, not sent blames the server.
        return result.request_complete
            ? "Το αίτημα στάλθηκε, αλλά η υπηρεσία δεν απάντησε εντός του χρονικού ορίου."
            : "Ο διακομιστής δεν απάντησε εντός του χρονικού ορίου.";
    case TransportFault::redirect_refused:
        return "Η υπηρεσία παρέπεμψε το αίτημα σε άλλη διεύθυνση, και η παραπομπή δεν ακολουθήθηκε.";
    case TransportFault::cancelled:
        return "Η επικοινωνία διακόπηκε από τον χρήστη.";
    case TransportFault::none:
    case TransportFault::other:
        break;
    }
    // Faults with no sentence of their own also split on request_complete: an unreadable answer if
    // the request was sent, a failed exchange if not.
    return result.request_complete ? "Το αίτημα στάλθηκε, αλλά η απάντηση της υπηρεσίας δεν ήταν δυνατό να διαβαστεί."
                               : "Απέτυχε η επικοινωνία με τον διακομιστή.";
}

}

std::string transport_details(std::string_view host, const HttpsResult& result)
{
    std::string details = server_line(host);
    details += "\nΑιτία: ";
    details += fault_text(result);
    // The transport error wins; body_fault is shown only when there is no transport error, and
    // neither means no description line at all.
    const std::optional<std::string>& description = result.transport_error ? result.transport_error : result.body_fault;
    if (description)
        details += "\nΠεριγραφή: " + outside(*description);
    return details;
}

std::string answer_details(std::string_view host, const HttpsResult& result)
{
    return server_line(host) + "\nΚατάσταση HTTP: " + outside(result.status_text());
}

std::string token_details(std::string_view function, CK_RV rv)
{
    char code[32];
    // The hex form always fits: an unsigned long of 64 bits needs at most 18 characters with the
    // prefix. A value of 0x30 gives "0x30".
    std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(rv));
    std::string_view name = pkcs11_return_value_name(rv);
    std::string details = "Η ΕΔΔΥ απέρριψε την κλήση ";
    details += function;
    details += " με τον κωδικό ";
    // A known name shows as "NAME (0x30)"; an unknown value shows only the hex code.
    details += name.empty() ? std::string(code) : std::string(name) + " (" + code + ")";
    details += ".";
    return details;
}

std::string save_details(const std::string& folder, const std::string& file, const std::string& cause)
{
    // The folder, file and cause all go through outside(), so a path or reason from the system is
    // shown safely.
    return "Φάκελος: " + outside(folder) + "\nΑρχείο: " + outside(file) + "\nΑιτία: " + outside(cause);
}
