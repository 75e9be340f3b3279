/*
 * Empties a grid cell: the item is taken out and freed, and its widget is deleted later by the
 * event loop.
 */
#include "ui/widgets/grid_cells.h"

#include <QGridLayout>
#include <QLayoutItem>
#include <QWidget>

void remove_grid_cell(QGridLayout* grid, int row, int column)
{
    QLayoutItem* item = grid->itemAtPosition(row, column);
    if (!item)
        return;
    grid->removeItem(item);
    if (QWidget* widget = item->widget())
        widget->deleteLater();
    delete item;
}
