#include "ui/wizard/saved_requests.h"

#include "ui/widgets/dialogs.h"
#include "ui/wizard/keygen.h"

#include <QDir>

namespace {

// Where the run's requests went and how many were written, for the box at its end.
QString saved_requests_note(const Keygen& w)
{
    // The worker writes them into a folder named by the token's serial, in the working
    // folder (into the working folder itself for an empty serial).
    const QString folder = QDir::toNativeSeparators(QDir::current().absoluteFilePath(w.run_serial));
    const QString count = w.saved_requests == 1
        ? QStringLiteral("Γράφτηκε 1 αίτημα")
        : QStringLiteral("Γράφτηκαν %1 αιτήματα").arg(w.saved_requests);
    return count + QStringLiteral(" στον φάκελο:\n") + folder;
}

}

void show_saved_requests(const Keygen& w)
{
    show_information(w.w, QStringLiteral("Δημιουργία αιτημάτων για μελλοντική χρήση"),
                     QStringLiteral("Η δημιουργία των αιτημάτων για μελλοντική χρήση "
                                    "ολοκληρώθηκε με επιτυχία."),
                     saved_requests_note(w));
}
