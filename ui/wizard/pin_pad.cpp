#include "ui/wizard/keygen.h"

// A PIN typed on the reader's keypad: the note that asks for it.

#include "protocol/names.h"

void Keygen::show_pin_pad_note()
{
    const QString text = QStringLiteral("Παρακαλώ πληκτρολογήστε το PIN στο πληκτρολόγιο του αναγνώστη της ΕΔΔΥ.");
    set_status(text);
    close_pin_pad_note();
    QString note = text;
    if (pin_state == pin_status::countLow)
        note += QStringLiteral("\nΠροσοχή: έχει δοθεί λανθασμένο PIN· η ΕΔΔΥ κλειδώνει μετά από λίγες "
                               "ακόμη λανθασμένες προσπάθειες.");
    else if (pin_state == pin_status::finalTry)
        note += QStringLiteral("\nΠροσοχή: αυτή είναι η τελευταία προσπάθεια· με λανθασμένο PIN η ΕΔΔΥ "
                               "θα κλειδώσει.");
    // Not modal: the window goes on answering while the worker waits on the reader.
    pin_pad_note = new QMessageBox(QMessageBox::Information, QStringLiteral("PIN"), note, QMessageBox::NoButton, w,
                                   Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    pin_pad_note->setTextFormat(Qt::PlainText);
    pin_pad_note->setWindowModality(Qt::NonModal);
    pin_pad_note->setAttribute(Qt::WA_DeleteOnClose);
    pin_pad_note->show();
}

void Keygen::close_pin_pad_note()
{
    if (pin_pad_note)
        pin_pad_note->close();
    pin_pad_note = nullptr;
}
