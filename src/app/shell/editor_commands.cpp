#include "app/shell/editor_commands.h"

#include "app/editor/browser_launch.h"
#include "app/shell/window/page.h"
#include "core/files/user_dirs.h"

namespace tz::app::shell {

editor::WebRoot embedded_web_root(AssetTable assets) {
  return [assets](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
    const std::string key = "/" + std::string(path);
    // An unknown asset is unknown (404), never the start page in its place.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
      if (const Asset* a = find_asset(assets, candidate)) {
        auto bytes = decompress(*a);
        if (!bytes) return std::nullopt;
        return std::pair{std::move(*bytes), std::string(a->mime)};
      }
    return std::nullopt;
  };
}

void add_editor_browser_commands(bus::CommandTable& table, AssetTable assets) {
  table.add("open_editor_in_browser",
            [assets](const bus::Request& request, const bus::Reply& reply) {
              bus::Args args(request.name, request.args);
              auto path = args.optional<std::string>("filePath");
              if (!path) return reply(bus::Answer::error_text(path.error()));
              auto name = args.optional<std::string>("filename");
              if (!name) return reply(bus::Answer::error_text(name.error()));
              editor::OpenRequest open{*path, *name, std::nullopt};
              if (auto local = fs::local_data_dir())
                open.local_data_folder = *local / std::string(kAppIdentifier);
              auto opened = editor::open_editor_in_browser(open, embedded_web_root(assets));
              if (!opened) return reply(bus::Answer::error_text(opened.error()));
              reply(bus::Answer::ok(json::Value()));
            });
}

}  // namespace tz::app::shell
