#pragma once
// The Cancel button beside the busy bar while the wizard waits for the answer of a
// network exchange: the CA service's issue or the legacy RA's submission. The token's
// own steps (key generation above all) cannot be aborted and offer none.

#include <QPointer>

#include <atomic>
#include <memory>
#include <string_view>

class PKCS11Worker;
class QGridLayout;
class QPushButton;
class QWidget;

class ExchangeCancel {
public:
    // Puts the button in the grid's cell, for the exchange about to be asked of the
    // worker (call it before the command is sent); pressed, it ends that exchange
    // and no other.
    void offer(QWidget* page, QGridLayout* layout, int row, int column, PKCS11Worker& worker);
    // Whether this message of the worker is the answer of the exchange waited for.
    bool answers(std::string_view message) const;
    // The exchange's answer has arrived: the button goes, and with it the exchange's
    // cancel request. Gives whether the user pressed Cancel.
    bool answered();

private:
    QPointer<QPushButton> button_;
    std::shared_ptr<std::atomic<bool>> request_;
    bool waiting_ = false;
    bool pressed_ = false;
};
