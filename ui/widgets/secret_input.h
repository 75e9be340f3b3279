#pragma once
// PINs and codes typed into the wizard's input dialogs: taken out of the toolkit's
// strings at once and kept only in a Secret, and sent to the worker without leaving
// an unwiped copy on this side.

#include "protocol/channel.h"
#include "worker/base/secret.h"

#include <QLineEdit>
#include <QString>

#include <optional>

class QWidget;

// The input dialog of ask_text; nothing when cancelled.
std::optional<Secret> ask_secret(QWidget* parent, const QString& title, const QString& label,
                                 QLineEdit::EchoMode echo);

// Moves the text into a Secret and overwrites the characters that the string held,
// unless another string still shares them; the string is left empty.
Secret take_secret(QString& text);

// Conversions between the toolkit's text and a Secret that leave no unwiped copy
// of the UTF-8 bytes behind.
Secret secret_from_text(const QString& text);
QString secret_to_text(const Secret& secret);

// Sends the credential as one string of a command.
void send_secret(const SendEnd& channel, const Secret& secret);
