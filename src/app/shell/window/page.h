#pragma once
// What the window promises the page: its own origin, the IPC origin, the content-security policy
// every page response carries, the small page API script injected before the page's own scripts,
// and the plug-in operations the page may call (everything else is refused "not allowed by ACL").
#include <span>
#include <string>
#include <string_view>
#include "core/version.h"

namespace tz::app::shell {

inline constexpr std::string_view kProductName = "Quintavor";
inline constexpr std::string_view kAppVersion = kVersion;
inline constexpr std::string_view kAppIdentifier = "app.quintavor.desktop";
inline constexpr std::string_view kMainLabel = "main";

// The page is served from the embedded assets under its own scheme; commands go to a second
// scheme; the third serves the user files a screen is allowed to show (none until a screen
// allows one).
inline constexpr std::string_view kPageScheme = "quintavor";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kPageOrigin = "quintavor://localhost";
inline constexpr std::string_view kIpcBase = "ipc://localhost/";

// One directive per source list, joined with "; ". Scripts only from the page's own files
// (WebAssembly may compile, text may not be evaluated), styles may be inline, connections only
// to the page itself, the IPC scheme and the asset scheme: never to a web address.
std::string content_security_policy();
// The policy of one page asset: the encoder workers and the import's conversion worker (their
// WebAssembly bindings build functions at run time) may also evaluate code, in their own worker
// scope only; every other asset has the page's policy.
std::string content_security_policy_for(std::string_view asset_path);

// The page API: window.__QUINTAVOR__ with invoke, invokeRaw, listen and plugin; the native side
// delivers events through window.__QUINTAVOR_DISPATCH__. It also turns alert() into a native
// message box and sends outside links opened in a new window to the system's opener.
std::string_view page_api_script();

// The IPC name of a plug-in operation: "plugin:" + "group|operation".
inline constexpr std::string_view kPluginPrefix = "plugin:";
// Whether the capability lets the page call the plug-in command (the full "plugin:..." name).
bool plugin_allowed(std::string_view command);
// The operations of the capability ("group|operation"), by group.
std::span<const char* const> allowed_plugin_operations();
std::string not_allowed_text(std::string_view command);  // "Command {name} not allowed by ACL"

// Whether a page may be shown in the main view: only the embedded origin (and about:blank for
// an empty frame).
bool is_embedded_uri(std::string_view uri);
// Links the system's opener may open: web (plain or secure), mailto and tel.
bool is_openable_link(std::string_view uri);

}  // namespace tz::app::shell
