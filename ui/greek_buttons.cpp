/*
 * Relabels the standard buttons of message boxes and input dialogs with fixed texts, and gives the
 * Cancel text to buttons built elsewhere, so that every place shows the same words.
 */
#include "ui/greek_buttons.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QMessageBox>
#include <QString>

namespace {

const QString ok_text = QStringLiteral("OK");
const QString cancel_text = QStringLiteral("Άκυρο");
const QString retry_text = QStringLiteral("Επανάληψη");

void name_button(QMessageBox& box, QMessageBox::StandardButton which, const QString& text)
{
    // A box without that standard button gives null and is left as it is, so each text lands only
    // on boxes that offer its button.
    if (QAbstractButton* button = box.button(which))
        button->setText(text);
}

}

void use_greek_buttons(QMessageBox& box)
{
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
