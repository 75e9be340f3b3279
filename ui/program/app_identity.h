#pragma once

// What ties the program's windows to its desktop entry: the desktop file name that
// Wayland compositors and task bars match, and the icon on every window.
void set_app_identity();
// Decodes the icon's renderings and hands them to every window, those shown already
// included: the first window need not wait for it.
void set_app_icon();
