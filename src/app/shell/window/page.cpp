/*
 * Computes the page's fixed rules: what it may load, which plug-in commands it may call and which
 * addresses count as its own or as outside links. The functions work from their arguments and
 * compile-time constants and keep no state between calls. The script from page_api_script is the
 * page's half of the IPC: it posts a command by name, plugin_allowed decides on the native side
 * whether a plug-in name passes, and not_allowed_text words the refusal.
 */
#include "app/shell/window/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace tz::app::shell {

std::string content_security_policy() {
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
         "img-src 'self' asset: blob: data:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; connect-src 'self' ipc: asset: blob:; worker-src 'self' blob:";
}

// Chooses by file name alone, so a worker that evaluates code has to keep one of the listed name
// prefixes, or it gets the page's stricter policy.
std::string content_security_policy_for(std::string_view asset_path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "assets/convert.worker-ab12.js" leaves "convert.worker-ab12.js".
  std::string_view name = asset_path.substr(asset_path.rfind('/') + 1);
  // The workers that run WebAssembly with run-time bindings: the two encoders and the import's
  // conversion worker (its SPZ reader is the encoder's SPZ module).
  constexpr std::array<std::string_view, 3> kEvaluating = {
      "model-encoder.worker-", "video-encoder.worker-", "convert.worker-"};
  // Prefix and suffix must both match: "convert.worker-ab12.js" may evaluate code, while
  // "convert.worker-ab12.js.map" falls through to the page's policy.
  if (name.ends_with(".js") &&
      std::ranges::any_of(kEvaluating, [&](std::string_view w) { return name.starts_with(w); }))
    return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval'; "
           "connect-src 'self'; worker-src 'self'";
  return content_security_policy();
}

// The script returns early if the API already exists. Its answer() reads the x-quintavor-answer
// header to tell raw bytes from JSON and throws the parsed value when the status is not a success,
// so native errors arrive as rejected promises. dispatch() walks a copy of the handler set, so a
// handler may unsubscribe while it runs, and one that throws does not stop the rest.
std::string_view page_api_script() {
  return R"js((() => {
  if (window.__QUINTAVOR__) return;
  const ipcBase = "ipc://localhost/";
  const listeners = new Map();

  async function answer(response) {
    if (response.headers.get("x-quintavor-answer") === "bytes") {
      return new Uint8Array(await response.arrayBuffer());
    }
    const text = await response.text();
    const value = text.length ? JSON.parse(text) : null;
    if (!response.ok) throw value;
    return value;
  }
  function invoke(command, args) {
    return fetch(ipcBase + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
    }).then(answer);
  }
  function invokeRaw(command, body, headers) {
    return fetch(ipcBase + encodeURIComponent(command), {
      method: "POST",
      headers: Object.assign({ "Content-Type": "application/octet-stream" }, headers ?? {}),
      body,
    }).then(answer);
  }
  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }
  function dispatch(event, payload) {
    for (const handler of Array.from(listeners.get(event) ?? [])) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }
  function plugin(operation, args) {
    return invoke("plugin:" + operation, args);
  }
  const api = Object.freeze({ invoke, invokeRaw, listen, plugin });
  Object.defineProperty(window, "__QUINTAVOR__", { value: api });
  Object.defineProperty(window, "__QUINTAVOR_DISPATCH__", { value: dispatch });

  window.alert = (message) => { plugin("dialog|message", { message: String(message ?? "") }); };
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = new URL(link.href, location.href);
    const outside = ["http:", "https:", "mailto:", "tel:"].includes(url.protocol);
    if (outside && (link.target === "_blank" || event.ctrlKey || event.shiftKey)) {
      event.preventDefault();
      plugin("opener|open_url", { url: url.href });
    }
  }, true);
})();
)js";
}

namespace {

// The capability of the main window: the operations the page may call, by group; every other
// plug-in command is refused.
constexpr std::array kAllowed = {
    // application (8)
    "app|name", "app|version", "app|identifier", "app|bundle_type", "app|shell_version",
    "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
    // events (4)
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // windows (30): read-only queries, toggling maximise, close, focus, leave minimised
    "window|inner_position", "window|outer_position", "window|inner_size", "window|outer_size",
    "window|current_monitor", "window|primary_monitor", "window|available_monitors",
    "window|monitor_from_point", "window|cursor_position", "window|scale_factor", "window|theme",
    "window|title", "window|is_focused", "window|is_maximized", "window|is_minimized",
    "window|is_fullscreen", "window|is_decorated", "window|is_resizable", "window|is_maximizable",
    "window|is_minimizable", "window|is_closable", "window|is_enabled", "window|is_always_on_top",
    "window|get_all_windows", "window|activity_name", "window|scene_identifier",
    "window|toggle_maximize", "window|close", "window|set_focus", "window|unminimize",
    // web views (5)
    "webview|create_webview_window", "webview|get_all_webviews", "webview|webview_position",
    "webview|webview_size", "webview|internal_toggle_devtools",
    // paths (8)
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|basename",
    "path|dirname", "path|extname", "path|is_absolute",
    // images (5)
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    // menus (20)
    "menu|new", "menu|create_default", "menu|append", "menu|prepend", "menu|insert", "menu|remove",
    "menu|remove_at", "menu|items", "menu|popup", "menu|text", "menu|set_text", "menu|set_icon",
    "menu|set_accelerator", "menu|is_enabled", "menu|set_enabled", "menu|is_checked",
    "menu|set_checked", "menu|set_as_app_menu", "menu|set_as_window_menu",
    "menu|set_as_help_menu_for_nsapp",
    // trays (12)
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_menu", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    "tray|set_show_menu_on_left_click", "tray|set_menu_on_left_click", "tray|set_temp_dir_path",
    // resources (1)
    "resources|close",
    // dialogs (3)
    "dialog|message", "dialog|open", "dialog|save",
    // opener (2)
    "opener|open_url", "opener|reveal_item_in_dir",
    // clipboard (1)
    "clipboard-manager|write_text"};

}  // namespace

// Takes the full IPC name: "plugin:window|close" passes, while "window|close" without the prefix
// is refused.
bool plugin_allowed(std::string_view command) {
  if (!command.starts_with(kPluginPrefix)) return false;
  std::string_view op = command.substr(kPluginPrefix.size());
  // The match is exact and case-sensitive; a new operation needs an entry in kAllowed before the
  // page can reach its body.
  return std::find(kAllowed.begin(), kAllowed.end(), op) != kAllowed.end();
}

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const char* const> allowed_plugin_operations() {
  return kAllowed;
}

// The name goes in as given, prefix included: "Command plugin:window|show not allowed by ACL".
std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool is_embedded_uri(std::string_view uri) {
  return uri == kPageOrigin || uri.starts_with(std::string(kPageOrigin) + "/") ||
         uri == "about:blank";
}

// The comparison is case-sensitive and expects a lower-case scheme, which the page script's
// url.href already has.
bool is_openable_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

}  // namespace tz::app::shell
