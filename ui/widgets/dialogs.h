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
// Details, when there are any, are shown behind the box's own "Λεπτομέρειες" button;
// a note, when there is one, under the text.
int show_message(QWidget* parent, int icon, const QString& title, const QString& text,
                 QMessageBox::StandardButtons buttons, const QString& details = QString(),
                 const QString& note = QString());

void show_information(QWidget* parent, const QString& title, const QString& text,
                      const QString& note = QString());
