#pragma once
// The wizard's token list box. A token's entry can be far wider than the main
// window (a long label, manufacturer and model): the box keeps to the page's width
// and shows what fits, while its popup and the tooltips show every entry whole.

class QComboBox;
class QString;
class QWidget;

QComboBox* new_token_list_box(QWidget* page);
// The entry keeps the worker's index of its token as its data.
void add_token_entry(QComboBox* box, const QString& text, int worker_index);
// Takes the entry of the token with this worker's index off the box. The choice is the
// user's alone: when the current entry goes, the box is left with no entry chosen
// rather than handing the choice to another token. Gives whether it was the current
// one; false too when no entry had that index.
bool remove_token_entry(QComboBox* box, int worker_index);
