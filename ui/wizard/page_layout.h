#pragma once
// The cells of the wizard's page: its grid's rows, and the busy bar in the action row.

#include <QGridLayout>
#include <QLayoutItem>
#include <QProgressBar>

inline constexpr int status_row = 0;
inline constexpr int tokens_row = 1;
inline constexpr int action_row = 2;
inline constexpr int copyright_row = 3;

inline constexpr const char* copyright_text = "© 2026 ZELKAR";

// The busy bar of the action row, when it shows.
inline QProgressBar* busy_bar(QGridLayout* layout)
{
    QLayoutItem* item = layout->itemAtPosition(action_row, 0);
    return item ? qobject_cast<QProgressBar*>(item->widget()) : nullptr;
}
