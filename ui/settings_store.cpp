#include "ui/keygen.h"

// The persistent settings: not built yet, so the options keep their empty values.

void Window::restore_settings() {}
void Window::save_settings() {}
