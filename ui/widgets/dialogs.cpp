#include "ui/widgets/dialogs.h"

#include "ui/widgets/greek_buttons.h"

#include <QInputDialog>
#include <QLabel>
#include <QPointer>

// QInputDialog::getText, built by hand so that its buttons can be named in Greek.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode echo)
{
    // The dialog may be deleted with its parent while it runs its own event loop.
    QPointer<QInputDialog> dialog = new QInputDialog(parent, Qt::WindowFlags());
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    // A prompt with a warning in it is long: wrapped, it keeps the dialog on a small
    // or scaled screen.
    for (QLabel* prompt : dialog->findChildren<QLabel*>())
        prompt->setWordWrap(true);
    dialog->setTextEchoMode(echo);
    dialog->setTextValue(QString());
    dialog->setInputMethodHints(Qt::ImhNone);
    use_greek_buttons(*dialog);
    int result = dialog->exec();
    if (!dialog)
        return std::nullopt;
    QString text = dialog->textValue();
    delete dialog;
    if (result != QDialog::Accepted)
        return std::nullopt;
    return text;
}

int show_message(QWidget* parent, int icon, const QString& title, const QString& text,
                 QMessageBox::StandardButtons buttons, const QString& details, const QString& note)
{
    // An icon number outside the toolkit's range shows no icon.
    if (icon < QMessageBox::NoIcon || icon > QMessageBox::Question)
        icon = QMessageBox::NoIcon;
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, buttons, parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // The text may be a service's answer: markup in it is shown, never followed.
    box.setTextFormat(Qt::PlainText);
    use_greek_buttons(box);
    // The toolkit shows detailed text as plain text.
    if (!details.isEmpty())
        box.setDetailedText(details);
    if (!note.isEmpty()) {
        box.setInformativeText(note);
        // The note may name a folder from the token's serial: shown, never read as markup.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    return box.exec();
}

void show_information(QWidget* parent, const QString& title, const QString& text, const QString& note)
{
    show_message(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QString(), note);
}
