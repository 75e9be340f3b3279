#pragma once

class Keygen;
class QTimer;
class QWidget;

// One tick of the 100 ms poll timer (`timer`): takes at most one message from the
// worker and reacts to it, in the wizard or, for the version query, in the About
// window. The timer is stopped meanwhile and started again as the very last step,
// so a modal dialog of a reaction holds the other messages back.
void poll_tick(Keygen& w, QTimer* timer, QWidget* about);
