#pragma once

class QGridLayout;

// Takes the widget in a cell out of the grid and schedules it for deletion (the
// toolkit's deferred delete). An empty cell is left as it is.
void remove_grid_cell(QGridLayout* grid, int row, int column);
