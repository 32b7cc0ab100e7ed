#pragma once
// The native dialog in which the user picks the Gaussian model (or its folder) to import.
#include <gtk/gtk.h>

namespace tz::app::shell {

// Gives the desktop's import controller its dialog, parented on the window `parent()` answers.
void install_import_chooser(GtkWindow* (*parent)());

}  // namespace tz::app::shell
