#pragma once
// The standard buttons of the wizard's dialogs in Greek. The toolkit names them in
// English and ships no Greek translation, so the texts are set on each dialog.

#include <QString>

class QInputDialog;
class QMessageBox;

void use_greek_buttons(QMessageBox& box);
void use_greek_buttons(QInputDialog& dialog);
// The word of the dialogs' Cancel, for the program's own Cancel buttons.
QString cancel_button_text();
