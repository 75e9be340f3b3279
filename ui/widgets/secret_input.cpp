#include "ui/widgets/secret_input.h"

#include "ui/widgets/dialogs.h"

#include <openssl/crypto.h>

std::optional<Secret> ask_secret(QWidget* parent, const QString& title, const QString& label,
                                 QLineEdit::EchoMode echo)
{
    // The dialog is gone by now, so the answer is the only holder of its characters.
    std::optional<QString> text = ask_text(parent, title, label, echo);
    if (!text)
        return std::nullopt;
    return take_secret(*text);
}

Secret take_secret(QString& text)
{
    Secret secret = secret_from_text(text);
    // data() would copy shared characters first and leave the shared ones unwiped.
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
    return secret;
}

void send_secret(const SendEnd& channel, const Secret& secret)
{
    // Room for the whole text first, so that copying it in leaves no earlier buffer.
    std::string copy;
    copy.reserve(secret.reveal().size());
    copy.assign(secret.reveal());
    channel.send(std::move(copy));
    // A short text lives inside the string object itself and a move copies it.
    Secret::wipe(copy);
}

Secret secret_from_text(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    Secret secret(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    utf8.fill('\0');
    return secret;
}

QString secret_to_text(const Secret& secret)
{
    return QString::fromStdString(secret.reveal());
}
