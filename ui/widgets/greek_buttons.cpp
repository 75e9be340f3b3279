/*
 * Puts Greek texts on the OK, Cancel and Retry buttons of message boxes and input dialogs, and
 * installs one application-wide translator that answers only the message box's two details-button
 * strings.
 */
#include "ui/widgets/greek_buttons.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QString>
#include <QTranslator>

namespace {

const QString ok_text = QStringLiteral("OK");
const QString cancel_text = QStringLiteral("Άκυρο");
const QString retry_text = QStringLiteral("Επανάληψη");

// The message box names the button of its details itself, again at every click: the
// toolkit's own texts are translated here.
class DetailsButtonTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    // Reports the translator as holding translations, though it loads no file.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* = nullptr,
                      int = -1) const override
    {
        // Every other context or source gets an empty string, which leaves the translation to
        // other translators or the source text.
        if (qstrcmp(context, "QMessageBox") != 0)
            return QString();
        if (qstrcmp(source, "Show Details...") == 0)
            return QStringLiteral("Λεπτομέρειες");
        if (qstrcmp(source, "Hide Details...") == 0)
            return QStringLiteral("Απόκρυψη λεπτομερειών");
        return QString();
    }
};

void name_button(QMessageBox& box, QMessageBox::StandardButton which, const QString& text)
{
    // A standard button that the box does not have gives null and is skipped.
    if (QAbstractButton* button = box.button(which))
        button->setText(text);
}

}

void use_greek_buttons(QMessageBox& box)
{
    static DetailsButtonTexts* const details_texts = [] {
        // The application object owns the translator, and the static keeps it from being created
        // and installed twice.
        auto* texts = new DetailsButtonTexts(QCoreApplication::instance());
        QCoreApplication::installTranslator(texts);
        return texts;
    }();
    (void)details_texts;
    name_button(box, QMessageBox::Ok, ok_text);
    name_button(box, QMessageBox::Cancel, cancel_text);
    name_button(box, QMessageBox::Retry, retry_text);
}

void use_greek_buttons(QInputDialog& dialog)
{
    dialog.setOkButtonText(ok_text);
    dialog.setCancelButtonText(cancel_text);
}

QString cancel_button_text()
{
    return cancel_text;
}
