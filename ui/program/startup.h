#pragma once
// Start-up of the program, split so that tests can build the windows without
// the worker task and play the worker's side of the channels themselves.

#include <chrono>

class Window;

// Creates the main window, the settings store, the wizard's page and record and
// the two channels. Needs the application object.
Window* create_window();
// Starts the worker task on the worker record inside the wizard.
void start_worker(Window& window);
// Restores the settings, starts the poll tick, builds the first page and the three
// secondary windows, connects the menu and shows the main window.
void finish_startup(Window& window);
// The quit handler: has the worker release the token and waits until it has, for at
// most `limit`. False when the worker was still busy at the end of the wait.
bool on_quit(Window& window, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Whether the program's quit handler has run and found the worker still busy: it may be
// inside a call into the token's module, holding the module's locks.
bool worker_left_busy();
