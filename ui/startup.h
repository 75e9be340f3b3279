#pragma once
// Start-up of the program, split so that tests can build the windows without
// the worker task and play the worker's side of the channels themselves.

class Window;

// Creates the main window, the settings store, the wizard's page and record and
// the two channels. Needs the application object.
Window* create_window();
// Starts the worker task on the worker record inside the wizard.
void start_worker(Window& window);
// Restores the settings, starts the poll tick, builds the first page and the three
// secondary windows, connects the menu and shows the main window.
void finish_startup(Window& window);
// The quit handler: releases the token and gives the worker time to do it.
void on_quit(Window& window);
