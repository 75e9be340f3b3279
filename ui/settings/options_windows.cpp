#include "ui/settings/window.h"

#include "protocol/names.h"
#include "ui/widgets/accessible_list.h"
#include "ui/settings/secret_store.h"
#include "ui/settings/settings_layers.h"
#include "ui/widgets/secret_input.h"
#include "worker/net/system_proxy.h"

#include "revision.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStringList>
#include <QWidget>

// The three secondary windows are built once, hidden, and live until the process
// ends; showing one again keeps whatever the user left in its widgets.

namespace {

// The window manager draws the title, in a bold face, beside an icon and three buttons
// of about two lines' height each; a window narrower than that cuts the title short.
int width_for_title(const QWidget& window)
{
    QFont bold = window.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(window.windowTitle()) +
           8 * window.fontMetrics().height();
}

enum class Width { of_contents, for_title };

// A dialog to assistive technologies and window managers, not modal, without buttons:
// Escape closes it as the window's close button does, so that closing the options
// windows saves them whichever way it comes.
class SecondaryWindow : public QDialog {
public:
    SecondaryWindow(const QString& title, Width width) : QDialog(nullptr), fit_title_(width == Width::for_title)
    {
        setWindowTitle(title);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Cancel)) {
            close();
            return;
        }
        QDialog::keyPressEvent(event);
    }

    // Measured as the window is first shown, before it reaches the screen: the bold
    // face is loaded then, not while the program starts.
    void showEvent(QShowEvent* event) override
    {
        if (fit_title_) {
            fit_title_ = false;
            setMinimumWidth(width_for_title(*this));
        }
        QDialog::showEvent(event);
    }

private:
    bool fit_title_;
};

QWidget* new_window(const QString& title, Width width = Width::of_contents)
{
    return new SecondaryWindow(title, width);
}

// A label in column 0 and its field in column 1; the field takes its accessible name
// from the label.
void add_labelled(QGridLayout* grid, int row, const QString& text, QWidget* field)
{
    auto* label = new QLabel(text);
    label->setBuddy(field);
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
}

QComboBox* new_choice(const QStringList& items, const QString& current)
{
    auto* box = new QComboBox;
    box->addItems(items);
    // Not editable: a stored text that is no item leaves the first item selected.
    box->setCurrentText(current);
    return box;
}

void tick_if(QCheckBox* box, bool on)
{
    if (on)
        box->setCheckState(Qt::Checked);
}

}

void Window::create_options()
{
    // Before any list box exists: the toolkit keeps the first interface it made for
    // a widget, and a list box asks for one as soon as its first item is added.
    install_accessible_list_names();
    options = new_window(QStringLiteral("Επιλογές"));
    auto* grid = new QGridLayout;

    api_host = new QLineEdit(QString::fromStdString(w->worker.api_host.get()));
    legacyRACheckBox = new QCheckBox(QStringLiteral("Χρήση legacy RA"));
    systemProxyCheckBox = new QCheckBox(QStringLiteral("Χρήση του διακομιστή μεσολάβησης του συστήματος"));
    api_key = new QLineEdit(secret_to_text(w->worker.api_key.get()));
    api_key->setEchoMode(QLineEdit::Password);
    // Filled and opened for editing once the credential store has answered.
    api_key->setEnabled(!w->worker.api_key.expected());
    defKeyComboBox = new_choice({QStringLiteral("RSA"), QStringLiteral("ECDSA")}, w->default_key);
    RSAlengthCB = new_choice({QStringLiteral("2048"), QStringLiteral("3072"), QStringLiteral("4096")},
                             w->rsa_length);
    ECcurveCB = new_choice({QStringLiteral("P-256"), QStringLiteral("P-384")}, w->ecdsa_curve);
    RSACheckBox = new QCheckBox(QStringLiteral("Δημιουργία RSA κλειδιού(-ών)"));
    ECDSACheckBox = new QCheckBox(QStringLiteral("Δημιουργία ECDSA κλειδιού(-ών)"));
    // The toolkit's default range, 0 to 99, step 1, is the one wanted.
    CSRSpinBox = new QSpinBox;
    CSRCheckBox = new QCheckBox(QStringLiteral("Δημιουργία μόνο του/-ων CSR"));

    add_labelled(grid, 0, QStringLiteral("Τερματικό API:"), api_host);
    grid->addWidget(legacyRACheckBox, 1, 0);
    // Right below the service's host, the connection's other setting.
    grid->addWidget(systemProxyCheckBox, 1, 1);
    add_labelled(grid, 2, QStringLiteral("Κλειδί API:"), api_key);
    add_labelled(grid, 3, QStringLiteral("Προεπιλεγμένο είδος κλειδιού:"), defKeyComboBox);
    add_labelled(grid, 4, QStringLiteral("Μήκος RSA κλειδιών:"), RSAlengthCB);
    add_labelled(grid, 5, QStringLiteral("Καμπύλη ECDSA κλειδιών:"), ECcurveCB);
    grid->addWidget(RSACheckBox, 6, 0);
    grid->addWidget(ECDSACheckBox, 7, 0);
    add_labelled(grid, 8, QStringLiteral("CSR για μελλοντική χρήση:"), CSRSpinBox);
    grid->addWidget(CSRCheckBox, 9, 0);
    // Shown when the credential store could not take the key.
    api_key_notice = new QLabel(QStringLiteral("Το κλειδί API δεν ήταν δυνατό να αποθηκευτεί με ασφάλεια: "
                                               "θα χρησιμοποιείται μόνο μέχρι να κλείσει το πρόγραμμα."));
    api_key_notice->setWordWrap(true);
    api_key_notice->hide();
    grid->addWidget(api_key_notice, 10, 0, 1, 2);
    options->setLayout(grid);

    // Where the system has no proxy settings to follow, the setting is kept but not shown.
    if (!system_proxy_supported())
        systemProxyCheckBox->hide();
    tick_if(legacyRACheckBox, w->legacy_ra);
    tick_if(systemProxyCheckBox, w->worker.system_proxy.get());
    tick_if(RSACheckBox, w->rsa);
    tick_if(ECDSACheckBox, w->ecdsa);
    // A stored count outside the range shows clamped; the field keeps it until a close.
    CSRSpinBox->setValue(static_cast<int>(w->additional_keys));
    tick_if(CSRCheckBox, w->csr_only);
    show_fixed_settings();
}

void Window::create_advanced_options()
{
    advanced_options = new_window(QStringLiteral("Προηγμένες Επιλογές"));
    auto* grid = new QGridLayout;

    SignCheckBox = new QCheckBox(QStringLiteral("Υπογραφή"));
    // The first letter is a Latin capital K (U+004B), not a Greek kappa: keep it so.
    EncryptCheckBox = new QCheckBox(QStringLiteral("Kρυπτογράφηση"));
    // A screen reader spells a word with a Latin letter in it oddly: it hears the
    // word in Greek letters.
    EncryptCheckBox->setAccessibleName(QStringLiteral("Κρυπτογράφηση"));
    WrapCheckBox = new QCheckBox(QStringLiteral("Αναδίπλωση"));

    grid->addWidget(new QLabel(QStringLiteral("Δυνατότητες κλειδιών:")), 0, 0);
    grid->addWidget(SignCheckBox, 1, 0);
    grid->addWidget(EncryptCheckBox, 1, 1);
    grid->addWidget(WrapCheckBox, 1, 2);
    advanced_options->setLayout(grid);

    tick_if(SignCheckBox, w->sign);
    tick_if(EncryptCheckBox, w->encrypt);
    tick_if(WrapCheckBox, w->wrap);
    show_fixed_settings();
}

namespace {

QString revision_text()
{
    const char* revision = ORMELID_REVISION;
    if (*revision == '\0')
        return QStringLiteral("Revision: άγνωστη (build εκτός git)");
    return QStringLiteral("Revision: ") + QLatin1String(revision);
}

}

void Window::create_about()
{
    about = new_window(QStringLiteral("Πληροφορίες"), Width::for_title);
    auto* grid = new QGridLayout;
    about->setLayout(grid);
    grid->addWidget(new QLabel(QStringLiteral("Έκδοση: 0.6.0"), about), 0, 0);
    grid->addWidget(new QLabel(revision_text(), about), 1, 0);
    // Rows 2 and 3 hold the service's versions once they have come.
    grid->addWidget(new QLabel(QStringLiteral("Άδεια χρήσης: EUPL-1.2"), about), 4, 0);
    query_api_version();
}

void Window::query_api_version()
{
    if (w->worker.api_key.expected()) {
        version_query_waiting = true;
        return;
    }
    version_query_waiting = false;
    w->send({command::getAPIVersion});
}

namespace {

QVariant widget_value(QWidget* widget)
{
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return line->text();
    if (auto* box = qobject_cast<QCheckBox*>(widget))
        return box->isChecked();
    if (auto* choice = qobject_cast<QComboBox*>(widget))
        return choice->currentText();
    return qobject_cast<QSpinBox*>(widget)->value();
}

}

// Both options windows end here when closed: every widget of both is copied into
// the fields and the whole set is saved. A field fixed by policy keeps the policy's
// value, even one that its widget cannot show (a count beyond the spin box's range).
void Window::save_options()
{
    // The key is in place before a version query can go out, so the query that a
    // changed host triggers already uses the new key.
    if (!w->worker.api_key.expected() && !layers->fixed(setting_named(QStringLiteral("api_key"))))
        w->worker.api_key.set(secret_from_text(api_key->text()));
    std::string host = api_host->text().toStdString();
    if (host != w->worker.api_host.get() && !layers->fixed(setting_named(QStringLiteral("api_host")))) {
        w->worker.api_host.set(host);
        query_api_version();
    }
    for (const OptionField& option : option_fields()) {
        const Setting& setting = option.setting;
        if (setting.kind != SettingKind::secret && setting.key != QLatin1String("api_host") && !layers->fixed(setting))
            option.set(widget_value(option.widget));
    }
    save_settings();
}

void Window::show_fixed_settings()
{
    for (const OptionField& option : option_fields()) {
        if (option.widget && layers->fixed(option.setting)) {
            option.widget->setEnabled(false);
            // Also what a screen reader says of the field.
            option.widget->setToolTip(QStringLiteral("Η τιμή ορίστηκε από τον διαχειριστή του συστήματος."));
        }
    }
}
