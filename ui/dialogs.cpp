#include "ui/dialogs.h"

#include <QInputDialog>

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode echo)
{
    bool ok = false;
    QString text = QInputDialog::getText(parent, title, label, echo, QString(), &ok,
                                         Qt::WindowFlags(), Qt::ImhNone);
    if (!ok)
        return std::nullopt;
    return text;
}

int show_message(QWidget* parent, int icon, const QString& title, const QString& text,
                 QMessageBox::StandardButtons buttons)
{
    // An icon number outside the toolkit's range shows no icon.
    if (icon < QMessageBox::NoIcon || icon > QMessageBox::Question)
        icon = QMessageBox::NoIcon;
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, buttons, parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // The text may be a service's answer: markup in it is shown, never followed.
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

void show_information(QWidget* parent, const QString& title, const QString& text)
{
    show_message(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}
