#include "app/shell/window/import_dialog.h"

#include <future>
#include <memory>

#include "app/imports/controller.h"

namespace tz::app::shell {

namespace {

struct Pick {
  bool folder = false;
  GtkWindow* (*parent)() = nullptr;
  std::promise<std::optional<std::string>> answer;
};

gboolean run_dialog(gpointer data) {
  Pick* pick = static_cast<std::shared_ptr<Pick>*>(data)->get();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, pick->parent(),
      pick->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  if (!pick->folder) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Gaussian Splat");
    for (const char* ext : {"ply", "sog", "spz", "splat", "ksplat", "json"}) {
      // The dialog matches patterns by case; both cases of each extension are offered.
      std::string lower = std::string("*.") + ext, upper = lower;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, lower.c_str());
      gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                     auto* pick = static_cast<Pick*>(p);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // A location without a local path is answered as its address, which
                       // the import refuses by name.
                       char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (!file) file = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d));
                       chosen = std::string(file ? file : "");
                       g_free(file);
                     }
                     pick->answer.set_value(std::move(chosen));
                     g_object_unref(d);
                   }),
                   pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return G_SOURCE_REMOVE;
}

}  // namespace

void install_import_chooser(GtkWindow* (*parent)()) {
  imports::desktop_imports().set_chooser(
      [parent](bool folder) -> Result<std::optional<std::string>> {
        // Commands run on the command pool: the dialog runs on the main loop while this
        // thread waits for the user's answer.
        auto pick = std::make_shared<Pick>();
        pick->folder = folder;
        pick->parent = parent;
        auto answer = pick->answer.get_future();
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT, run_dialog, new std::shared_ptr<Pick>(pick),
            [](gpointer p) { delete static_cast<std::shared_ptr<Pick>*>(p); });
        return answer.get();
      });
}

}  // namespace tz::app::shell
