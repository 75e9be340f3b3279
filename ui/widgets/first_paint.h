#pragma once
// Work that the first window does not need, kept until the user sees the window.

#include <chrono>
#include <functional>

class QWidget;

// Runs `work` once, on the user-interface thread: when the event loop is back after
// the window's first paint, or after `limit` when the window has not been painted by
// then (started minimized, or on a display that never exposes it). A window closed
// before either has the work run as it closes, before the program can end.
void after_first_paint(QWidget* window, std::function<void()> work,
                       std::chrono::milliseconds limit = std::chrono::seconds(1));
