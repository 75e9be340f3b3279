#include "ui/wizard/token_list_box.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QString>
#include <QStyle>

#include <algorithm>

namespace {

// Room for the start of an entry, "ΕΔΔΥ: " and a short label, before the box would
// ask the window for more width.
constexpr int shown_characters = 24;
// The item's own margins and the popup's frame, generously.
constexpr int entry_padding = 24;

}

QComboBox* new_token_list_box(QWidget* page)
{
    auto* box = new QComboBox(page);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(shown_characters);
    QObject::connect(box, qOverload<int>(&QComboBox::currentIndexChanged), box,
                     [box](int index) { box->setToolTip(box->itemText(index)); });
    return box;
}

void add_token_entry(QComboBox* box, const QString& text, int worker_index)
{
    box->addItem(text, worker_index);
    box->setItemData(box->count() - 1, text, Qt::ToolTipRole);
    // The popup is as wide as its widest entry (within the screen, where the toolkit
    // keeps it); it may reach past the main window.
    QAbstractItemView* view = box->view();
    int needed = view->fontMetrics().horizontalAdvance(text) + entry_padding +
                 view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    view->setMinimumWidth(std::max(view->minimumWidth(), needed));
}

bool remove_token_entry(QComboBox* box, int worker_index)
{
    const int entry = box->findData(worker_index);
    if (entry < 0)
        return false;
    const bool current = entry == box->currentIndex();
    // With no current entry, removing one makes none current.
    if (current)
        box->setCurrentIndex(-1);
    box->removeItem(entry);
    return current;
}
