#include "ui/secret_store.h"

#include "worker/log.h"

#include <QByteArray>
#include <QEventLoop>
#include <QString>
#include <qt5keychain/keychain.h>

#include <memory>

namespace secret_store {

namespace {

const QString service = QStringLiteral("ormelid");
const QString api_key_entry = QStringLiteral("api_key");

// The credential store answers asynchronously; this runs one job to its end. It
// happens only at start-up and when an options window closes, and a prompt to
// unlock the store may be waiting for the user, so there is no time limit.
void run(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.setKey(api_key_entry);
    // Never fall back to a plain-text copy in a settings file.
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done)
        loop.exec();
}

void warn_unavailable()
{
    static bool warned = false;
    if (warned)
        return;
    warned = true;
    logging::line("No credential store available: the API key is kept for this run only");
}

}

Secret read_api_key()
{
    QKeychain::ReadPasswordJob job(service);
    run(job);
    if (job.error() == QKeychain::NoError)
        return from_text(job.textData());
    if (job.error() != QKeychain::EntryNotFound)
        warn_unavailable();
    return Secret();
}

bool write_api_key(const Secret& key)
{
    std::unique_ptr<QKeychain::Job> job;
    if (key.empty()) {
        job = std::make_unique<QKeychain::DeletePasswordJob>(service);
    } else {
        auto write = std::make_unique<QKeychain::WritePasswordJob>(service);
        write->setTextData(to_text(key));
        job = std::move(write);
    }
    run(*job);
    if (job->error() == QKeychain::NoError || (key.empty() && job->error() == QKeychain::EntryNotFound))
        return true;
    warn_unavailable();
    return false;
}

Secret from_text(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    Secret secret(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    utf8.fill('\0');
    return secret;
}

QString to_text(const Secret& secret)
{
    return QString::fromStdString(secret.reveal());
}

}
