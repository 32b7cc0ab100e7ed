// An instance that is leaving, as a new start meets it: it holds the application's name on the
// session bus and, at the first call made to the application (a new start asking the primary for
// its actions), ends at once without answering, so that the caller's call is dropped mid-way. It
// prints "owned" once the name is its own, and ends by itself after a minute.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* interface = g_dbus_message_get_interface(message);
    if (interface && std::strcmp(interface, "org.gtk.Actions") == 0) ::_exit(0);
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: leaving_instance APPLICATION-ID\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "");
    return 2;
  }
  g_dbus_connection_add_filter(bus, on_message, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, argv[1], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("owned\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) { ::_exit(3); }, nullptr, nullptr);
  g_timeout_add_seconds(
      60, +[](gpointer) -> gboolean { ::_exit(4); }, nullptr);
  g_main_loop_run(loop);
  return 0;
}
