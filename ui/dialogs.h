#pragma once
// The modal dialogs of the wizard: input dialogs and message boxes.

#include <QLineEdit>
#include <QMessageBox>
#include <QString>

#include <optional>

class QWidget;

// QInputDialog::getText with an empty initial text; nothing when cancelled.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode echo);

// A modal message box with the wizard's window flags; returns the button pressed.
int show_message(QWidget* parent, int icon, const QString& title, const QString& text,
                 QMessageBox::StandardButtons buttons);

void show_information(QWidget* parent, const QString& title, const QString& text);
