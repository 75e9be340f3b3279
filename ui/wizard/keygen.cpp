#include "ui/wizard/keygen.h"

// The wizard record's own steps: sending commands, the status line, key generation,
// the request, its saving and the import, and the restart that ends a run.

#include "protocol/names.h"
#include "ui/widgets/grid_cells.h"
#include "ui/widgets/secret_input.h"
#include "ui/wizard/page_layout.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

void Keygen::send(std::initializer_list<std::string> strings)
{
    if (strings.size() > 0)
        gate.sent(*strings.begin());
    outbox->push_command(strings);
}

void Keygen::send_secret(const Secret& secret)
{
    outbox->push(secret);
}

std::int64_t Keygen::further_keys() const
{
    // The spin box offers 0 to 99; a store edited by hand may hold anything, and a
    // negative count would never end the run.
    return std::clamp<std::int64_t>(additional_keys, 0, 99);
}

void Keygen::set_status(const QString& text)
{
    label->setText(text);
    // A screen reader names the busy bar by what is under way.
    if (QProgressBar* busy = busy_bar(layout))
        busy->setAccessibleName(text);
}

void Keygen::remove_widget_at_position(int row)
{
    remove_grid_cell(layout, row, 0);
}

void Keygen::keygen()
{
    if (first_keygen)
        last_key = default_key;
    else if (last_key == QLatin1String("RSA") && ecdsa)
        last_key = QStringLiteral("ECDSA");
    else if (last_key == QLatin1String("ECDSA") && rsa)
        last_key = QStringLiteral("RSA");

    std::string capabilities;
    if (sign)
        capabilities += 's';
    if (encrypt)
        capabilities += 'e';
    if (wrap)
        capabilities += 'w';

    // A key type that is neither of the two (a store edited by hand) goes out with an
    // empty parameter; the worker refuses the type.
    QString parameter;
    if (last_key == QLatin1String("RSA"))
        parameter = rsa_length;
    else if (last_key == QLatin1String("ECDSA"))
        parameter = ecdsa_curve;

    set_status(QStringLiteral("Δημιουργία κλειδιών στην ΕΔΔΥ..."));
    send({command::keygen, last_key.toStdString(), parameter.toStdString(), capabilities});
}

void Keygen::restart()
{
    close_pin_pad_note();
    send({command::restart});
    // Whatever the worker still answers to the ended run comes before this marker's
    // answer and is dropped.
    gate.new_run();
    send({command::newRun});
    failure_details.clear();
    remove_widget_at_position(status_row);
    remove_widget_at_position(tokens_row);
    tokens = nullptr;
    remove_widget_at_position(action_row);
    remove_widget_at_position(copyright_row);
    gen_ui();
}

void Keygen::gen_csr()
{
    set_status(QStringLiteral("Δημιουργία αιτήματος πιστοποιητικού..."));
    send({command::genCSR});
}

void Keygen::save_csr()
{
    set_status(QStringLiteral("Αποθήκευση αιτήματος πιστοποιητικού για μελλοντική χρήση..."));
    send({command::saveCSR});
}

void Keygen::import_cert()
{
    set_status(QStringLiteral("Εισαγωγή πιστοποιητικού στην ΕΔΔΥ..."));
    send({command::importCertificate});
}
