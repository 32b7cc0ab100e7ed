/*
 * Runs the desktop as one GTK application with a single main window whose web view shows the
 * embedded page. run_app fills the process-wide Shell, builds the command table and connects the
 * signals before it registers; the primary instance then runs on_startup and builds the window on
 * activation, while a later launch just activates the running one. Page commands enter at
 * on_ipc_request, go to run_plugin or the table, and return through a Reply that finishes the
 * request on the main loop. Events travel the other way as script. Web view callbacks find their
 * state through g_shell.
 */
#include "app/shell/window/window.h"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/ipc.h"
#include "app/commands/services/phone_link.h"
#include "app/commands/services/telemetry_updates.h"
#include "app/commands/table.h"
#include "app/editor/preview.h"
#include "app/exports/agent/jobs.h"
#include "app/exports/controller.h"
#include "app/mcp/controller.h"
#include "app/shell/desktop_entry.h"
#include "app/shell/editor_commands.h"
#include "app/shell/mcp_commands.h"
#include "app/shell/startup_task.h"
#include "app/shell/window/import_dialog.h"
#include "app/shell/window/page.h"
#include "app/telemetry/run_factory.h"
#include "core/files/user_dirs.h"
#include "core/text/utf8.h"
#include "engines/paths.h"
#include "project/settings/projects_root.h"
#include "tasks/notifications/pending.h"
#include "tasks/registry.h"
#include "tasks/service/run/runner_run.h"

namespace tz::app::shell {

namespace stdfs = std::filesystem;

namespace {

// The largest IPC body read into memory; chunks of the raw-body commands stay far below it.
constexpr gsize kMaxIpcBody = 256u << 20;

// Allocated once by run_app and not freed, so signal handlers and callbacks can hold its address.
// window and view are null before ensure_window and again after the window's destroy signal, so
// code that may run at those times tests them first.
struct Shell {
  ShellOptions options;
  AssetTable assets;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Created in on_startup, which runs before the first activation, so make_view finds it ready.
  WebKitWebContext* context = nullptr;
  bus::CommandTable table;
  // The desktop's runs go through the real pipeline runner, as the command line's do, and are
  // counted by usage telemetry (which sends only with the user's consent).
  tasks::TaskService tasks = tasks::TaskService::default_service().with_pipeline_factory(
      telemetry::with_telemetry(tasks::runner_pipeline(), commands::desktop_telemetry()));
  mcp::McpController mcp;
};

Shell* g_shell = nullptr;  // the one shell of the process, alive until exit

std::string page_uri(std::string_view path) {
  return std::string(kPageOrigin) + std::string(path);
}

// Tests the address the view has now, not the one it was built with. The trailing slash in the
// prefix keeps a longer host name such as "localhost2" from matching, and a view without an
// address counts as not showing the page.
bool shows_embedded_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && std::string_view(uri).starts_with(page_uri("/"));
}

// ---- Responses ------------------------------------------------------------------------------

struct Header {
  const char* name;
  std::string value;
};

// Builds a complete in-memory answer and finishes the request with it, so a request passed here
// must not be finished again. It suits small or already loaded bodies; on_asset_request streams
// its files instead.
void respond(WebKitURISchemeRequest* request, guint status, std::string body,
             const char* content_type, const std::vector<Header>& headers) {
  // g_bytes_new copies the body, so the stream does not depend on the local string, which is gone
  // before WebKit has read everything.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // The header set replaces what set_content_type gave, so it names the type as well.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type);
  for (const auto& header : headers)
    soup_message_headers_append(h, header.name, header.value.c_str());
  // The response takes ownership of the header set, which is why h is not freed below; the other
  // three objects are still owned here and are released after the finish call.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page's origin and the IPC origin differ, so the fetch is subject to CORS: the first header
// lets the page read the answer, the second lets its script see x-quintavor-answer. no-store keeps
// command results out of the cache.
std::vector<Header> ipc_headers(const char* kind) {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
          {"Access-Control-Expose-Headers", "x-quintavor-answer"},
          {"Cache-Control", "no-store"},
          {"x-quintavor-answer", kind}};
}

// Maps the three kinds of answer onto what the page script's answer() expects: raw bytes with 200,
// JSON with 200, and JSON with 400, where the failing status is what makes the promise reject with
// the parsed error.
void deliver(WebKitURISchemeRequest* request, const bus::Answer& answer) {
  switch (answer.kind) {
    case bus::Answer::Kind::Bytes:
      respond(request, 200, answer.bytes, "application/octet-stream", ipc_headers("bytes"));
      break;
    case bus::Answer::Kind::Value:
      respond(request, 200, answer.json_text(), "application/json", ipc_headers("value"));
      break;
    case bus::Answer::Kind::Error:
      respond(request, 400, answer.json_text(), "application/json", ipc_headers("error"));
      break;
  }
}

// A reply that finishes the scheme request on the main loop, from whichever thread answers.
bus::Reply reply_for(WebKitURISchemeRequest* request, std::string command) {
  // The request must outlive the scheme callback, because a command may answer long after it has
  // returned. This reference is owned by the shared pointer, whose deleter gives it back when the
  // last copy of the reply is gone.
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(
      request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  return bus::Reply(std::move(command), [held](bus::Answer answer) {
    // Carries the request and the answer to the main loop as one heap object; the destroy function
    // passed below frees it after deliver has run.
    struct Pending {
      std::shared_ptr<WebKitURISchemeRequest> request;
      bus::Answer answer;
    };
    // The null context is the default one, run by the GTK main loop. A call from another thread is
    // queued there, so WebKit objects are finished on the main thread whichever thread a command
    // worked on.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          deliver(p->request.get(), p->answer);
          return G_SOURCE_REMOVE;
        },
        new Pending{held, std::move(answer)},
        [](gpointer data) { delete static_cast<Pending*>(data); });
  });
}

// ---- Events to the page ---------------------------------------------------------------------

class PageEvents final : public bus::EventSink {
 public:
  // May be called from any thread: the script text is built on the caller's thread, and the view
  // is touched in the callback on the main loop. Nothing reports back whether the page received
  // the event.
  void emit(std::string_view event, const json::Value& payload) override {
    // Name and payload are written as JSON, which quotes them as script literals: "task-update"
    // with {"id":1} calls the dispatcher with ("task-update", {"id":1}). The && in front skips the
    // call while the page script has not yet defined the dispatcher.
    std::string script = utf8::lossy(
        fmt::format("window.__QUINTAVOR_DISPATCH__ && window.__QUINTAVOR_DISPATCH__({}, {});",
                    json::Value(std::string(event)).dump(), payload.dump()));
    auto* text = new std::string(std::move(script));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<std::string*>(data);
          // Checked when the callback runs, not when the event was emitted, since the window may
          // have closed or the view moved on in between; such an event is dropped and not kept for
          // the next page.
          if (g_shell && g_shell->view && shows_embedded_page(g_shell->view))
            webkit_web_view_evaluate_javascript(g_shell->view, s->c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        text, [](gpointer data) { delete static_cast<std::string*>(data); });
  }
};

// One shared sink with static lifetime, so the exports can be given its address and task and phone
// callbacks can use it at any later time.
PageEvents& page_events() {
  static PageEvents events;
  return events;
}

// ---- The page scheme: the embedded assets -------------------------------------------------

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // A foreign host, or an address that does not parse, ends in the same 404 as an unknown asset.
  const bool local = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  std::string path = uri ? page_path(g_uri_get_path(uri)) : "";
  if (uri) g_uri_unref(uri);
  const Asset* asset = local ? find_asset(g_shell->assets, path) : nullptr;
  if (!asset) {
    respond(request, 404, "not found", "text/plain", {});
    return;
  }
  // The asset is unpacked for this request; a failure here is answered with 500, which keeps a
  // damaged asset apart from a missing one.
  auto bytes = decompress(*asset);
  if (!bytes) {
    spdlog::error("{}", bytes.error().display());
    respond(request, 500, "damaged asset", "text/plain", {});
    return;
  }
  // The policy is chosen from the same path that found the asset, so a worker script gets its own
  // policy with its own response. nosniff holds WebKit to the stated type, and no-cache makes it
  // ask again before it reuses a stored copy.
  respond(request, 200, std::move(*bytes), std::string(asset->mime).c_str(),
          {{"Content-Security-Policy", content_security_policy_for(path)},
           {"X-Content-Type-Options", "nosniff"},
           {"Cache-Control", "no-cache"}});
}

// ---- The asset scheme: user files a screen allowed -----------------------------------------

// asset://localhost/{percent-encoded absolute path}: the file is streamed from disk when the
// asset scope allows it, refused otherwise.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Unescaping gives null for a malformed escape; the path is then empty and still goes through
  // the scope check below.
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  // The scope is asked about the decoded path, the same string that is opened afterwards, so the
  // check and the read cannot disagree over escapes. It comes before any file access, so a refused
  // path is not even looked up.
  if (!editor::desktop_preview().scope().allowed(path)) {
    spdlog::warn("Refused asset request {}: not in the asset scope",
                 utf8::lossy(webkit_uri_scheme_request_get_uri(request)));
    respond(request, 403, "forbidden", "text/plain", {});
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  // The size is taken from the open stream, not from the path, so it belongs to the file that will
  // be sent.
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                            nullptr, &error)
                           : nullptr;
  g_object_unref(file);
  // info is null both when the open failed and when the size query failed, so this one test covers
  // both. The stream exists only in the second case and is released only then.
  if (!info) {
    spdlog::warn("Asset {} cannot be read: {}", utf8::lossy(path), error ? error->message : "");
    if (error) g_error_free(error);
    if (stream) g_object_unref(stream);
    respond(request, 404, "not found", "text/plain", {});
    return;
  }
  const goffset size = g_file_info_get_size(info);
  g_object_unref(info);
  // WebKit reads from the file stream as it needs data, so a large file is not loaded into memory;
  // the size announces the length in advance.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", "application/octet-stream");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  // The response holds its own reference to the stream, so dropping this one does not close the
  // file while it is being sent.
  g_object_unref(stream);
}

// ---- Plug-in operations -------------------------------------------------------------------

GtkWindow* main_window() {
  // Looked up at the moment of the call, so a dialog opened after the main window is gone gets a
  // null parent and not a dangling pointer.
  return g_shell && g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr;
}

json::Value size_value(int width, int height) {
  json::Value v = json::Value::object();
  v.set("width", width);
  v.set("height", height);
  return v;
}

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string, so callers cannot tell these from an empty text.
std::string text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// Shows the message without blocking: the function returns at once, the main loop goes on, and the
// page's promise stays open until the user responds. The fixed "%s" format prints a percent sign
// in the message as it is.
void dialog_message(const bus::Request& request, const bus::Reply& reply) {
  GtkWidget* dialog =
      gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                             "%s", text_arg(request.args, "message").c_str());
  if (std::string title = text_arg(request.args, "title"); !title.empty())
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The reply reference ends with this call, so a copy on the heap waits for the response; the
  // handler answers with it and then deletes it.
  auto* held = new bus::Reply(reply);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     // The answer is true for the OK button and false for other ways of ending the
                     // dialog, such as closing it with Escape.
                     auto* r = static_cast<bus::Reply*>(data);
                     (*r)(bus::Answer::ok(json::Value(response == GTK_RESPONSE_OK)));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show(dialog);
}

// Serves both dialog|open and dialog|save; the flag selects the chooser's action and, for saving,
// the question before an existing file is replaced. The two null labels select the toolkit's own
// button texts.
void dialog_file(const bus::Request& request, const bus::Reply& reply, bool save) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      text_arg(request.args, "title").c_str(), main_window(),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  auto* held = new bus::Reply(reply);
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* r = static_cast<bus::Reply*>(data);
                     // Stays a default value when the user cancels or the choice has no local file
                     // name, so cancelling is an ordinary answer and not an error.
                     json::Value answer;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         answer = json::Value(std::string(file));
                         g_free(file);
                       }
                     }
                     (*r)(bus::Answer::ok(std::move(answer)));
                     delete r;
                     // Gives back the reference from gtk_file_chooser_native_new; until the user
                     // responds, that reference is what keeps the chooser alive.
                     g_object_unref(d);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Runs an allowed plug-in operation on the main loop; operations of the capability that this
// build has no body for answer the bus's "not available" text.
void run_plugin(const bus::Request& request, const bus::Reply& reply) {
  // Relies on the caller having matched the prefix, which on_ipc_request does through
  // plugin_allowed: "plugin:app|name" becomes "app|name".
  const std::string op = request.name.substr(kPluginPrefix.size());
  GtkWindow* window = main_window();
  auto ok = [&](json::Value v) { reply(bus::Answer::ok(std::move(v))); };
  if (op == "app|name") return ok(json::Value(std::string(kProductName)));
  if (op == "app|version") return ok(json::Value(std::string(kAppVersion)));
  if (op == "app|identifier") return ok(json::Value(std::string(kAppIdentifier)));
  if (op == "app|shell_version")
    return ok(json::Value(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                      webkit_get_minor_version(), webkit_get_micro_version())));
  if (op == "app|supports_multiple_windows") return ok(json::Value(false));
  if (op == "event|emit" || op == "event|emit_to") {
    // The page's own emit goes back to the page through the same route as native events. An absent
    // payload is sent as a default JSON value.
    const json::Value* payload = request.args.find("payload");
    page_events().emit(text_arg(request.args, "event"), payload ? *payload : json::Value());
    return ok(json::Value());
  }
  if (op == "clipboard-manager|write_text") {
    const std::string text = text_arg(request.args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    return ok(json::Value());
  }
  if (op == "opener|open_url") {
    const std::string url = text_arg(request.args, "url");
    // The scheme is tested here as well as in the page script, because the page can call this
    // operation directly with an address of its choice.
    if (!is_openable_link(url))
      return reply(bus::Answer::error_text(fmt::format("Not allowed to open url {}", url)));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      return reply(bus::Answer::error_text(text));
    }
    return ok(json::Value());
  }
  if (op == "opener|reveal_item_in_dir") {
    GFile* file = g_file_new_for_path(text_arg(request.args, "path").c_str());
    // The item's folder is opened, not the item: for "/home/u/out/a.mp4" the system is asked to
    // open "/home/u/out". A path with no parent, such as "/", is answered with "no folder".
    GFile* parent = g_file_get_parent(file);
    char* folder = parent ? g_file_get_uri(parent) : nullptr;
    GError* error = nullptr;
    const bool opened = folder && g_app_info_launch_default_for_uri(folder, nullptr, &error);
    std::string text = error ? error->message : "no folder";
    if (error) g_error_free(error);
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return opened ? ok(json::Value()) : reply(bus::Answer::error_text(text));
  }
  if (op == "dialog|message") return dialog_message(request, reply);
  if (op == "dialog|open") return dialog_file(request, reply, false);
  if (op == "dialog|save") return dialog_file(request, reply, true);
  // The remaining operations need a window. Without one they fall through to the last line and get
  // the same text as an operation that has no body.
  if (window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the widget is realised there is no GdkWindow; the state is then 0, so minimised and
    // fullscreen both answer false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    int w = 0, h = 0;
    if (op == "window|title") return ok(json::Value(std::string(gtk_window_get_title(window))));
    if (op == "window|inner_size" || op == "window|outer_size") {
      gtk_window_get_size(window, &w, &h);
      return ok(size_value(w, h));
    }
    if (op == "window|scale_factor")
      return ok(json::Value(gtk_widget_get_scale_factor(GTK_WIDGET(window))));
    if (op == "window|is_focused") return ok(json::Value(bool(gtk_window_is_active(window))));
    if (op == "window|is_maximized") return ok(json::Value(bool(gtk_window_is_maximized(window))));
    if (op == "window|is_minimized")
      return ok(json::Value(bool(state & GDK_WINDOW_STATE_ICONIFIED)));
    if (op == "window|is_fullscreen")
      return ok(json::Value(bool(state & GDK_WINDOW_STATE_FULLSCREEN)));
    if (op == "window|is_decorated") return ok(json::Value(bool(gtk_window_get_decorated(window))));
    if (op == "window|is_resizable") return ok(json::Value(bool(gtk_window_get_resizable(window))));
    if (op == "window|get_all_windows") {
      json::Value all = json::Value::array();
      all.push_back(json::Value(std::string(kMainLabel)));
      return ok(std::move(all));
    }
    if (op == "window|toggle_maximize") {
      gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
      return ok(json::Value());
    }
    if (op == "window|set_focus") {
      gtk_window_present(window);
      return ok(json::Value());
    }
    if (op == "window|unminimize") {
      gtk_window_deiconify(window);
      return ok(json::Value());
    }
    if (op == "window|close") {
      // The answer goes out before the window is closed, because closing destroys the view that
      // the request came from.
      ok(json::Value());
      gtk_window_close(window);
      return;
    }
  }
  reply(bus::Answer::error_text(bus::unbuilt_text(request.name)));
}

// ---- The IPC scheme -----------------------------------------------------------------------

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body gives an empty string, which is a valid result; nullopt is kept for a
  // read error or a body over the limit.
  if (!stream) return body;
  char buffer[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      spdlog::warn("IPC body could not be read: {}", error->message);
      g_error_free(error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before the append, so the string does not grow past kMaxIpcBody: 256u << 20 is
    // 268435456 bytes, a body of exactly that size passes, and one byte more gives nullopt.
    if (body.size() + static_cast<gsize>(n) > kMaxIpcBody) {
      g_object_unref(stream);
      return std::nullopt;
    }
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// Works in a fixed order: name, caller, preflight, body, dispatch. A refused caller is answered
// before its body is read, and from the creation of the reply onwards each branch answers through
// it.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The command is the path without its first slash: "/plugin%3Aapp%7Cname" becomes
  // "plugin:app|name", undoing the encodeURIComponent of the page script. A path that cannot be
  // unescaped gives an empty command.
  char* unescaped =
      g_uri_unescape_string(raw_path && *raw_path == '/' ? raw_path + 1 : "", nullptr);
  std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);

  // Commands are served to the main view alone, and only while it shows the embedded page and
  // the request comes from that page itself (not from a frame of another origin).
  const bool trusted = view && view == g_shell->view && shows_embedded_page(view) && origin &&
                       std::string_view(origin) == kPageOrigin;
  if (!trusted) {
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    spdlog::warn("Refused IPC request {} from origin {} (view {}, showing {})",
                 utf8::lossy(command), origin ? utf8::lossy(origin) : "none",
                 view == g_shell->view ? "main" : "other",
                 view_uri ? utf8::lossy(view_uri) : "nothing");
    // The body is a quoted JSON string, so the page script can parse it and throw it like other
    // errors.
    respond(request, 403, "\"IPC request refused\"", "application/json", {});
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // This is the browser's CORS preflight, not a command: it is answered with the permissions alone
  // and does not reach the table. The page may reuse the answer for 600 seconds, ten minutes.
  if (g_strcmp0(method, "OPTIONS") == 0) {
    respond(request, 204, "", "text/plain",
            {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
             {"Access-Control-Allow-Methods", "POST"},
             {"Access-Control-Allow-Headers", "*"},
             {"Access-Control-Max-Age", "600"}});
    return;
  }

  bus::Reply reply = reply_for(request, command);
  auto body = read_body(request);
  if (!body) return reply(bus::Answer::error_text("the IPC body could not be read"));
  bus::Request ipc;
  ipc.name = command;
  const char* content_type =
      headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  // The type is compared without its parameters, so "application/json; charset=utf-8" also counts
  // as JSON, as does a request that names no type. Other types take the raw branch, where the body
  // stays unparsed bytes.
  if (g_strcmp0(content_type, "application/json") == 0 || !content_type) {
    if (!body->empty()) {
      auto args = json::parse(*body);
      // Arguments are named, so an array or a bare number is refused even though it is valid JSON.
      // An empty body skips this test and leaves the arguments at their default.
      if (!args || !args->is_object())
        return reply(bus::Answer::error_text(
            fmt::format("invalid IPC body for command {}: {}", command,
                        args ? std::string("not a JSON object") : args.error().display())));
      ipc.args = std::move(*args);
    }
  } else {
    bus::RawBody raw;
    raw.bytes = std::move(*body);
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          std::string key(name);
          // Header names are case-insensitive, so they are stored in lower case for lookup:
          // "X-Part" is found as "x-part". When a name occurs twice, the later value replaces the
          // earlier one.
          for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
          static_cast<bus::RawBody*>(data)->headers[key] = value;
        },
        &raw);
    ipc.raw = std::move(raw);
  }

  if (command.starts_with(kPluginPrefix)) {
    // Plug-in names are settled in this branch whether they pass or not, so a table command whose
    // name began with the prefix could not be reached.
    if (!plugin_allowed(command)) return reply(bus::Answer::error_text(not_allowed_text(command)));
    return run_plugin(ipc, reply);
  }
  // The request is moved into the table, so the text for an unknown command uses the local copy of
  // the name. A false result means no command took it, and the answer has to be given here.
  if (!g_shell->table.dispatch(std::move(ipc), reply))
    reply(bus::Answer::error_text(bus::not_found_text(command)));
}

// ---- Navigation and new views -------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision on a response to WebKit's default handling; the other decision types
  // are settled below and return TRUE.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const std::string uri =
      webkit_uri_request_get_uri(target) ? webkit_uri_request_get_uri(target) : "";
  // The type is tested together with the address, so an embedded page loads in place but does not
  // open in a new window: such a request goes on to the refusal below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_embedded_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // An outside link goes to the system only after a user action; a script that redirects the page
  // to a web address is refused and logged.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  // Ignored before the system is asked, so the main view keeps its page whether or not the launch
  // succeeds.
  webkit_policy_decision_ignore(decision);
  if (clicked && is_openable_link(uri)) {
    spdlog::info("Opening {} with the system", utf8::lossy(uri));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      spdlog::warn("The system could not open {}: {}", utf8::lossy(uri), error->message);
      g_error_free(error);
    }
  } else {
    spdlog::warn("Refused navigation to {}", utf8::lossy(uri));
  }
  return TRUE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  spdlog::warn(
      "Refused a new web view for {}",
      utf8::lossy(webkit_uri_request_get_uri(target) ? webkit_uri_request_get_uri(target) : ""));
  // With null WebKit opens no view, and the script that called window.open gets no window.
  return nullptr;
}

// The previous page is gone: every edit-save, import and export reservation it held ends with it,
// which frees the export slot and removes the exports' temporary files. The open preview stays.
void release_page_state() {
  // After a web process has ended this runs twice, once from the termination handler and once when
  // the reload starts, so these three calls must tolerate having nothing left to release.
  editor::desktop_preview().page_loaded();
  imports::desktop_imports().page_loaded();
  exports::desktop_jobs().page_loading();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The page-load hook: a new page load in the main view means the previous page is gone.
  if (view == g_shell->view && event == WEBKIT_LOAD_STARTED) {
    spdlog::debug("Main view started loading {}",
                  webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
    release_page_state();
  }
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended for an unknown reason";
}

// A web process that ends (a crash, its memory limit, a kill from outside) takes only the page
// with it: the page's sessions end at once (a running export frees its slot) and the page is
// loaded again; the program itself goes on.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  spdlog::error(
      "The web process of the main view {} (reason {}); its exports end and the page "
      "is reloaded",
      termination_reason(reason), static_cast<int>(reason));
  if (view != g_shell->view) return;
  release_page_state();
  // The reload waits for an idle turn of the main loop, so it starts after WebKit has finished
  // reporting the ended process.
  g_idle_add(
      +[](gpointer) -> gboolean {
        // The window may have been closed between the signal and this turn, so the view is looked
        // up again.
        if (g_shell && g_shell->view) {
          const char* uri = webkit_web_view_get_uri(g_shell->view);
          // The address is copied first, because the string belongs to the view and may change
          // once the load begins. A view that had no address yet starts at the index page.
          const std::string target = uri && *uri ? uri : page_uri("/index.html");
          webkit_web_view_load_uri(g_shell->view, target.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// ---- The window ---------------------------------------------------------------------------

WebKitWebContext* make_context(const ShellOptions& options) {
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The page, IPC and asset schemes get the same two marks: secure, so the page counts as a secure
  // context for web features, and CORS-enabled, so fetches between the schemes are allowed under
  // the headers that the handlers send.
  for (std::string_view scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                         on_asset_request, nullptr, nullptr);
  webkit_web_context_set_automation_allowed(context, options.automation);
  return context;
}

// Returns a view with its handlers connected but nothing loaded, so that ensure_window can store
// it in the Shell before the first load event arrives.
WebKitWebView* make_view(Shell& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injection at document start defines the API before the page's own scripts run. Only the top
  // frame gets it; a frame inside the page has no __QUINTAVOR__ object.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(page_api_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, shell.options.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.options.automation);

  // The context, content manager and automation flag can be given only at construction, hence
  // g_object_new with properties in place of setter calls afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation",
                                            gboolean(shell.options.automation), nullptr));
  // The view holds its own references to both objects, so the ones from their constructors are
  // released here.
  g_object_unref(settings);
  g_object_unref(content);
  if (!shell.options.devtools) {
    // No context menu "Inspect Element" either.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       // Emptying the menu and returning TRUE suppresses the whole context menu,
                       // not just its inspector entry.
                       webkit_context_menu_remove_all(menu);
                       return TRUE;
                     }),
                     nullptr);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void ensure_window(Shell& shell) {
  // May be called from activation and from an automation session, in either order; whichever comes
  // first builds the window, and the other finds it in place.
  if (shell.window) return;
  shell.window = gtk_application_window_new(shell.app);
  gtk_window_set_title(GTK_WINDOW(shell.window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), 1500, 850);
  // With GDK_HINT_MIN_SIZE only the two minimum fields are read: the window opens at 1500 by 850
  // and can be shrunk to 1100 by 680.
  GdkGeometry minimum{};
  minimum.min_width = 1100;
  minimum.min_height = 680;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(shell.window, std::string(kMainLabel).c_str());
  shell.view = make_view(shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  // Clears both pointers as soon as the widgets go, since queued events, dialogs and idle
  // callbacks test them later to learn whether there is still a window.
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                   }),
                   nullptr);
  // Loaded after the view is stored and its signals are connected, because on_load_changed and
  // on_ipc_request compare the calling view with g_shell->view.
  webkit_web_view_load_uri(shell.view, page_uri("/index.html").c_str());
  gtk_widget_show_all(shell.window);
}

// A second launch: the running instance brings its main window forward; nothing else.
void bring_forward(Shell& shell) {
  if (!shell.window) return;
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_deiconify(window);
  gtk_widget_show(shell.window);
  gtk_window_present(window);
  spdlog::info("Another launch brought the main window forward");
}

void on_activate(GtkApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The first activation builds the window; a later one comes from another launch, which the
  // session bus passes on to this instance.
  if (shell.window) return bring_forward(shell);
  ensure_window(shell);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quintavor");
  webkit_application_info_set_version(info, 0, 9, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto& shell = *static_cast<Shell*>(d);
                     // The session is given the ordinary main view, built here if activation has
                     // not done so yet, so automation drives the same page, IPC and policies as a
                     // user.
                     ensure_window(shell);
                     return shell.view;
                   }),
                   data);
}

// The setup work, once, when the application has registered as the primary instance.
void on_startup(GtkApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The web view's data and caches and the application's data folder (the phone link's and the
  // desktop entry's), as an earlier build may have left them open to others, are mended before
  // anything writes there by path; when they cannot be (the data or cache home open to others,
  // a folder there that cannot be set aside), the window does not start, since another user
  // could lead those writes anywhere.
  std::vector<std::filesystem::path> own;
  // The folder name is the program name that run_app set, "quintavor", joined to the user's data
  // and cache homes; the folder named after the application identifier is added separately below.
  for (const char* folder : {g_get_user_data_dir(), g_get_user_cache_dir()})
    own.push_back(std::filesystem::path(folder) / g_get_prgname());
  if (auto home = fs::local_data_dir()) own.push_back(*home / std::string(kAppIdentifier));
  for (const auto& folder : own)
    if (auto mended = project::mend_own_folder(folder, "应用数据目录"); !mended) {
      // A signal handler has no way to report failure to run_app, so the process ends here with
      // the status that fatal_start uses. _Exit runs no exit handlers and flushes no streams,
      // hence the explicit flush.
      std::fprintf(stderr, "failed to run Quintavor: %s\n", mended.error().display().c_str());
      std::fflush(stderr);
      ::_Exit(101);
    }
  if (auto home = fs::local_data_dir()) install_desktop_entry(*home / std::string(kAppIdentifier));
  // An update may come from a worker thread, because emit moves the work to the main loop. The
  // listener is attached before the pumps and the startup task begin, so their updates have
  // somewhere to go.
  shell.tasks.attach(
      [](tasks::TaskUpdate update) { page_events().emit("task-update", update.to_json()); });
  shell.tasks.spawn_notification_pump();
  shell.tasks.spawn_checkpoint_writer();
  spawn_startup_task(shell.tasks, shell.mcp);
  // The function itself is passed, not a window: none exists yet at this point, and the dialog
  // asks for it when it opens.
  install_import_chooser(main_window);
  shell.context = make_context(shell.options);
  if (shell.options.automation)
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                     &shell);
}

// How long a start waits, in all, for an instance that is leaving to let go of the application's
// name, and how often it registers again.
constexpr guint kLeavingInstanceWaitMs = 15'000;
// Five attempts leave room for four waits. They share one deadline: if the first wait took 4 of
// the 15 seconds, the next may take at most 11.
constexpr int kRegistrationAttempts = 5;

// Waits until `name` has no owner on `bus`, for at most `limit_ms`; whether it has none.
bool wait_until_unowned(GDBusConnection* bus, const char* name, guint limit_ms) {
  struct Wait {
    GMainLoop* loop = nullptr;
    bool unowned = false;
  };
  // A private context made the thread's default receives the watch's callbacks, so this wait runs
  // nothing that belongs to the application's main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Wait wait{g_main_loop_new(context, FALSE)};
  // Only the vanished callback is set. GLib also calls it when the name has no owner to begin
  // with, so an instance that left before the watch started still ends the wait.
  const guint watch = g_bus_watch_name_on_connection(
      bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto& w = *static_cast<Wait*>(data);
        w.unowned = true;
        g_main_loop_quit(w.loop);
      },
      &wait, nullptr);
  // Bounds the wait. When the timer fires first, the loop stops with unowned still false, and the
  // caller treats that as a holder that stayed.
  GSource* timer = g_timeout_source_new(limit_ms);
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Wait*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  g_source_attach(timer, context);
  g_main_loop_run(wait.loop);
  // The timer is still attached when the name vanished first; it points at the local wait object,
  // so it has to go before this function returns.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return wait.unowned;
}

// Registers the application on the session bus. A registration can fail because the instance
// that holds the name is leaving (its window was just closed) and drops the call this start made
// to it: the start then waits, within a bound, until that instance has let go of the name and
// registers again, becoming the primary instance itself. Any other failure, or an instance that
// keeps the name past the bound, is the last registration's error.
bool register_application(GApplication* app, GError** error) {
  // Steady time is used, so a change of the system clock neither shortens nor stretches the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeavingInstanceWaitMs);
  GError* failure = nullptr;
  for (int attempt = 1;; ++attempt) {
    if (g_application_register(app, nullptr, &failure)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On the last attempt, or with no time left, the bus is not opened; it stays null, unowned
    // becomes false, and the loop ends with the error from the registration that just failed.
    GDBusConnection* bus = attempt < kRegistrationAttempts && left.count() > 0
                               ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                               : nullptr;
    const bool unowned = bus && wait_until_unowned(bus, g_application_get_application_id(app),
                                                   static_cast<guint>(left.count()));
    if (bus) g_object_unref(bus);
    if (!unowned) break;
    spdlog::info("Registering again after the instance holding the name left error={}",
                 failure ? failure->message : "");
    // GLib expects an empty error before the next call, so the old failure is cleared only when
    // another attempt follows.
    g_clear_error(&failure);
  }
  // Hands the remaining error to the caller, who frees it.
  g_propagate_error(error, failure);
  return false;
}

// A start that could not build the application: the error on standard error, and the status of
// a fatal error.
int fatal_start(const std::string& why) {
  std::fprintf(stderr, "failed to run Quintavor: %s\n", why.c_str());
  std::fflush(stderr);
  return 101;
}

std::optional<stdfs::path> resource_dir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0] is: for
  // "/opt/app/bin/quintavor" the result is "/opt/app/bin".
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

ShellOptions take_shell_options(int& argc, char** argv) {
  ShellOptions options;
  // Compacts argv in place: the write index does not overtake the read index, so no argument is
  // lost. From "quintavor --devtools a --automation" two entries remain, "quintavor" and "a", with
  // both options set. argv[0] is kept without being looked at.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
    } else if (std::strcmp(argv[i], "--devtools") == 0) {
      options.devtools = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // The count can only shrink, so this write stays within the array and restores the null that
  // ends it.
  argv[argc] = nullptr;
  return options;
}

int run_app(int argc, char** argv, ShellOptions options, AssetTable assets) {
  // Set before registration, because on_startup builds folder names from it.
  g_set_prgname("quintavor");
  g_set_application_name(std::string(kProductName).c_str());
  auto* shell = new Shell();  // lives until the process ends
  // Set before anything that can call back, since the web view handlers use g_shell without
  // testing it.
  g_shell = shell;
  shell->options = options;
  shell->assets = assets;
  shell->table = commands::build_table(commands::Context{
      shell->tasks, [] { return engines::EnginePaths::discover(resource_dir()); },
      [](const std::string& folder) -> Status {
        GFile* file = g_file_new_for_path(folder.c_str());
        char* uri = g_file_get_uri(file);
        GError* error = nullptr;
        const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        // Copied out before the error is freed; when the launch succeeded there is no error and
        // the text is not used.
        std::string text = error ? error->message : "";
        if (error) g_error_free(error);
        g_free(uri);
        g_object_unref(file);
        if (!opened) return fail_message(text);
        return {};
      }});
  // The exports get their task service and event sink here, before registration, so they are wired
  // up when the first page command arrives.
  exports::desktop_jobs().set_tasks(shell->tasks);
  exports::desktop_jobs().set_events(&page_events());
  shell->mcp.attach(
      shell->tasks, [] { return engines::EnginePaths::discover(resource_dir()); },
      &exports::desktop_jobs());
  add_mcp_commands(shell->table, shell->mcp);
  // The phone link keeps its state in the window's per-application data folder.
  phone_link::ControllerOptions link;
  // Names the same folder that on_startup mends before anything is written there, so the two must
  // be changed together.
  link.local_data = []() -> std::expected<std::filesystem::path, std::string> {
    auto home = fs::local_data_dir();
    if (!home) return std::unexpected(std::string("unknown path"));
    return *home / std::string(kAppIdentifier);
  };
  link.on_capture = [](const json::Value& view) {
    page_events().emit("phone-link://capture", view);
  };
  link.on_cutout = [](const json::Value& progress) {
    page_events().emit("phone-link://cutout", progress);
  };
  commands::add_phone_link_commands(
      shell->table, std::make_shared<phone_link::PhoneLinkController>(std::move(link)));
  exports::desktop_exports().set_events(&page_events());
  exports::desktop_exports().set_resource_dir(resource_dir());
  add_editor_browser_commands(shell->table, shell->assets);
  // The toolkit first: without a display (or another failure to build the application) the
  // program ends with what failed, not with the toolkit's own exit.
  if (!gtk_init_check(nullptr, nullptr)) {
    // A display named on the command line is reported first, then the environment's; with neither,
    // the message ends after the colon.
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");
    return fatal_start(std::string("cannot open display: ") + (display ? display : ""));
  }
  shell->app =
      gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Connected before registration, because GApplication emits startup while it registers as the
  // primary instance. In a second launch startup is not emitted, so none of the setup work runs
  // there.
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  GError* error = nullptr;
  if (!register_application(G_APPLICATION(shell->app), &error)) {
    const std::string why = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    return fatal_start(why);
  }
  // A second launch's arguments open nothing: only the program name goes to the application.
  (void)argc;
  char* program_only[] = {argv[0], nullptr};
  // In the primary instance this runs the main loop until the last window is closed. In a second
  // launch it passes the activation to the running instance and returns.
  const int status = g_application_run(G_APPLICATION(shell->app), 1, program_only);
  return status;
}

}  // namespace tz::app::shell
