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
