#pragma once

// On Windows, has Qt scale the whole user interface by the screen's scale factor
// (125 %, 150 %, 175 % on many office laptops) as it is, not rounded: without it only
// the fonts grow, while check marks, icons and sizes given in pixels stay small. Must
// run before the application object is made. Elsewhere it does nothing: the desktop
// sets Qt's scale there (QT_SCALE_FACTOR, QT_AUTO_SCREEN_SCALE_FACTOR), and on X11 Qt 5
// would take it from the screen size the monitor reports, which is often wrong.
void enable_high_dpi_scaling();
