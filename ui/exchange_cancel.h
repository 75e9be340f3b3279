#pragma once
// The Cancel button beside the busy bar while the wizard waits for the answer of a
// network exchange: the CA service's issue or the legacy RA's submission. The token's
// own steps (key generation above all) cannot be aborted and offer none.

#include <QPointer>

#include <string_view>

class PKCS11Worker;
class QGridLayout;
class QPushButton;
class QWidget;

class ExchangeCancel {
public:
    // Puts the button in the grid's cell, for the exchange just asked of the worker;
    // pressed, it asks the worker to end that exchange.
    void offer(QWidget* page, QGridLayout* layout, int row, int column, PKCS11Worker& worker);
    // Whether this message of the worker is the answer of the exchange waited for.
    bool answers(std::string_view message) const;
    // The exchange's answer has arrived: the button goes, and a cancel request that
    // came too late for the exchange is withdrawn, so that it cannot end the next
    // one. Gives whether the user pressed Cancel.
    bool answered();

private:
    QPointer<QPushButton> button_;
    PKCS11Worker* worker_ = nullptr;
    bool waiting_ = false;
    bool pressed_ = false;
};
