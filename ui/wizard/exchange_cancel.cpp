/*
 * Shows a Cancel button for one network exchange and turns a press into the worker's cancel flag.
 * offer first clears any earlier button, takes the worker's flag for this exchange and arms the
 * state. answered hides and removes the button, drops this side's hold on the flag and reports
 * whether Cancel was pressed.
 */
#include "ui/wizard/exchange_cancel.h"

#include "protocol/names.h"
#include "ui/widgets/greek_buttons.h"
#include "worker/pkcs11worker.h"

#include <QGridLayout>
#include <QPushButton>

void ExchangeCancel::offer(QWidget* page, QGridLayout* layout, int row, int column, PKCS11Worker& worker)
{
    answered();
    request_ = worker.prepare_exchange_cancel();
    waiting_ = true;
    pressed_ = false;
    button_ = new QPushButton(cancel_button_text(), page);
    QObject::connect(button_, &QPushButton::clicked, page, [this] {
        // A click after the answer has arrived, or a second click, changes nothing.
        if (!waiting_ || pressed_)
            return;
        pressed_ = true;
        // The worker sees the request within a tenth of a second and answers with
        // the exchange's failure; that answer ends the run.
        button_->setEnabled(false);
        request_->store(true);
    });
    layout->addWidget(button_, row, column);
}

bool ExchangeCancel::answers(std::string_view message) const
{
    return waiting_ && (message == message::opFailed || message == message::certificateReceived ||
                        message == message::CSRsubmitted);
}

bool ExchangeCancel::answered()
{
    if (button_) {
        button_->hide();
        button_->deleteLater();
    }
    button_ = nullptr;
    request_.reset();
    const bool cancelled = waiting_ && pressed_;
    waiting_ = false;
    pressed_ = false;
    return cancelled;
}
