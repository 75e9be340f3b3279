#pragma once

class Window;

// One tick of the 100 ms poll timer: takes at most one message from the worker
// and reacts to it. The timer is stopped meanwhile and started again as the very
// last step, so a modal dialog of a reaction holds the other messages back.
void poll_tick(Window& window);
