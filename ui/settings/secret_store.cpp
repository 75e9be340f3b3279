#include "ui/settings/secret_store.h"

#include "ui/widgets/secret_input.h"

#include "worker/log.h"
#include "worker/platform/platform.h"

#include <QByteArray>
#include <QString>
#include <qt5keychain/keychain.h>

namespace secret_store {

namespace {

const QString service = QStringLiteral("ormelid");
const QString api_key_entry = QString::fromStdString(platform::credential_entry("api_key"));

int in_flight = 0;

void prepare(QKeychain::Job& job)
{
    job.setKey(api_key_entry);
    // Never fall back to a plain-text copy in a settings file.
    job.setInsecureFallback(false);
}

enum class Use { read, store, remove };

// Logs what a failed job means for the API key, in the words of what happened: a
// refusal (a prompt to unlock the store declined, say) is not a missing store.
void log_failure(const QKeychain::Job& job, Use use)
{
    switch (job.error()) {
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        logging::line(use == Use::read     ? "Access to the credential store was refused: no stored API key was read"
                      : use == Use::store ? "Access to the credential store was refused: the API key is kept for this run only"
                                          : "Access to the credential store was refused: the stored API key was not removed");
        logging::line(job.errorString().toStdString());
        return;
    default: {
        // No backend, or none reachable (no session bus, no Secret Service): said
        // once in a run, with the reason, however often the key is read or stored.
        static bool warned = false;
        if (warned)
            return;
        warned = true;
        logging::line("No credential store available: the API key is kept for this run only");
        logging::line(job.errorString().toStdString());
        return;
    }
    }
}

}

void read_api_key(QObject* context, std::function<void(std::optional<Secret>)> done)
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    prepare(*job);
    job->setAutoDelete(true);
    QObject::connect(job, &QKeychain::Job::finished, context, [done = std::move(done)](QKeychain::Job* finished) {
        auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        if (read->error() == QKeychain::NoError) {
            done(secret_from_text(read->textData()));
            return;
        }
        if (read->error() == QKeychain::EntryNotFound) {
            done(Secret());
            return;
        }
        log_failure(*read, Use::read);
        done(std::nullopt);
    });
    job->start();
}

void write_api_key(const Secret& key, QObject* context, std::function<void(bool)> done)
{
    QKeychain::Job* job = nullptr;
    Use use = key.empty() ? Use::remove : Use::store;
    if (use == Use::remove) {
        job = new QKeychain::DeletePasswordJob(service);
    } else {
        auto* write = new QKeychain::WritePasswordJob(service);
        write->setTextData(secret_to_text(key));
        job = write;
    }
    prepare(*job);
    job->setAutoDelete(true);
    ++in_flight;
    // Removing a key that was never stored is no failure.
    auto kept = [use](const QKeychain::Job& finished) {
        return finished.error() == QKeychain::NoError ||
               (use == Use::remove && finished.error() == QKeychain::EntryNotFound);
    };
    QObject::connect(job, &QKeychain::Job::finished, job, [use, kept](QKeychain::Job* finished) {
        --in_flight;
        if (!kept(*finished))
            log_failure(*finished, use);
    });
    if (done)
        QObject::connect(job, &QKeychain::Job::finished, context,
                         [kept, done = std::move(done)](QKeychain::Job* finished) { done(kept(*finished)); });
    job->start();
}

int writes_in_flight()
{
    return in_flight;
}

}
