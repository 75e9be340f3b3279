#include "ui/secret_input.h"

#include "ui/dialogs.h"
#include "ui/secret_store.h"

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
    Secret secret = secret_store::from_text(text);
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
