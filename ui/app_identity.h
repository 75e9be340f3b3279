#pragma once

// What ties the program's windows to its desktop entry: the icon on every window and
// the desktop file name that Wayland compositors and task bars match.
void set_app_identity();
