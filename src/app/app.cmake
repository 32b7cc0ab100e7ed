# The desktop services (tz_app) link the window toolkit, the web view and Brotli; the desktop
# program embeds the web interface, built here from ui/ with npm and Vite. Included by
# src/CMakeLists.txt after the programs are defined.
pkg_check_modules(TZ_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(TZ_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(TZ_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
target_link_libraries(tz_app PUBLIC PkgConfig::TZ_GTK PkgConfig::TZ_WEBKIT PkgConfig::TZ_BROTLI)
# The editor's loopback web server.
pkg_check_modules(TZ_APP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tz_app PUBLIC PkgConfig::TZ_APP_HTTPLIB)
# The phone link: TLS, HTTP/2 framing (HTTP/1.1 from Boost.Beast's header-only parser), QR codes.
pkg_check_modules(TZ_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(TZ_QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
find_package(OpenSSL REQUIRED)
target_link_libraries(tz_app PUBLIC PkgConfig::TZ_NGHTTP2 PkgConfig::TZ_QRCODEGEN OpenSSL::SSL)

# The desktop entry's icon.
file(MAKE_DIRECTORY ${TZ_EMBED_DIR}/app)
tz_embed_file(tz_app ${PROJECT_SOURCE_DIR}/assets/quintavor-icon.png
              ${TZ_EMBED_DIR}/app/quintavor_icon_png.cpp tz::app::shell icon_png_bytes)
# The web interface's text dictionary, which the MCP tools quote for the questions they ask.
tz_embed_file(tz_app ${PROJECT_SOURCE_DIR}/ui/src/i18n/messages.ts
              ${TZ_EMBED_DIR}/app/ui_messages_ts.cpp tz::app::mcp ui_messages_text)

# The licence texts that the offline HTML export carries.
file(MAKE_DIRECTORY ${TZ_EMBED_DIR}/app/exports)
tz_embed_file(tz_app ${PROJECT_SOURCE_DIR}/assets/licenses/playcanvas-MIT.txt
              ${TZ_EMBED_DIR}/app/exports/playcanvas_license.cpp tz::app::exports
              playcanvas_license_text)
tz_embed_file(tz_app ${PROJECT_SOURCE_DIR}/assets/licenses/Apache-2.0.txt
              ${TZ_EMBED_DIR}/app/exports/apache_license.cpp tz::app::exports apache_license_text)
# The icon of the editor's browser window.
tz_embed_file(tz_app ${PROJECT_SOURCE_DIR}/assets/quintavor-icon.png
              ${TZ_EMBED_DIR}/app/editor_icon_png.cpp tz::app::editor editor_icon_png_bytes)

# The web build: `npm ci` from the committed lockfile (a failed install fails the build), then
# the type check and Vite into the build folder.
find_program(TZ_NPM npm REQUIRED)
set(TZ_UI_SOURCE ${PROJECT_SOURCE_DIR}/ui)
set(TZ_UI_BUILD ${PROJECT_BINARY_DIR}/ui)
file(GLOB_RECURSE tz_ui_inputs CONFIGURE_DEPENDS ${TZ_UI_SOURCE}/src/* ${TZ_UI_SOURCE}/public/*)
list(APPEND tz_ui_inputs ${TZ_UI_SOURCE}/index.html ${TZ_UI_SOURCE}/vite.config.ts
     ${TZ_UI_SOURCE}/tsconfig.json)
list(APPEND tz_ui_inputs ${TZ_UI_SOURCE}/editor/index.html ${TZ_UI_SOURCE}/vite.editor.config.ts)
# npm ci writes node_modules/.package-lock.json last: the install is redone when it is missing
# or older than the lockfile, and build folders share one install.
set(TZ_UI_INSTALLED ${TZ_UI_SOURCE}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${TZ_UI_INSTALLED}
  COMMAND ${TZ_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${TZ_UI_INSTALLED}
  WORKING_DIRECTORY ${TZ_UI_SOURCE}
  DEPENDS ${TZ_UI_SOURCE}/package.json ${TZ_UI_SOURCE}/package-lock.json
  COMMENT "Installing the web interface's packages (npm ci)"
  VERBATIM)
add_custom_command(
  OUTPUT ${TZ_UI_BUILD}/dist.stamp
  COMMAND ${TZ_NPM} run --silent build -- --outDir ${TZ_UI_BUILD}/dist --logLevel warn
  # The editor page for an ordinary browser, a build of its own under dist/editor.
  COMMAND ${TZ_NPM} run --silent build:editor -- --outDir ${TZ_UI_BUILD}/dist/editor --logLevel error
  COMMAND ${CMAKE_COMMAND} -E touch ${TZ_UI_BUILD}/dist.stamp
  WORKING_DIRECTORY ${TZ_UI_SOURCE}
  DEPENDS ${TZ_UI_INSTALLED} ${tz_ui_inputs}
  COMMENT "Building the web interface (Vite)"
  VERBATIM)
add_custom_target(ui_build DEPENDS ${TZ_UI_BUILD}/dist.stamp)

# The offline viewer runtime that the HTML export embeds, built from the same viewer code and
# installed beside the program (its resource folder) as html-viewer/runtime.js.
set(TZ_HTML_VIEWER ${CMAKE_CURRENT_BINARY_DIR}/bin/quintavor/html-viewer/runtime.js)
add_custom_command(
  OUTPUT ${TZ_HTML_VIEWER}
  COMMAND ${TZ_NPM} run --silent build:runtime -- --outDir ${CMAKE_CURRENT_BINARY_DIR}/bin/quintavor/html-viewer
          --logLevel warn
  WORKING_DIRECTORY ${TZ_UI_SOURCE}
  DEPENDS ${TZ_UI_INSTALLED} ${tz_ui_inputs} ${TZ_UI_SOURCE}/vite.runtime.config.ts
  COMMENT "Building the offline viewer runtime (Vite)"
  VERBATIM)
add_custom_target(html_viewer_runtime DEPENDS ${TZ_HTML_VIEWER})
add_dependencies(quintavor html_viewer_runtime)

# The build step that compresses the web build into the program's asset table.
add_executable(quintavor_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/bin/quintavor/embed_assets.cpp)
target_link_libraries(quintavor_embed_assets PRIVATE PkgConfig::TZ_BROTLI)
add_custom_command(
  OUTPUT ${TZ_EMBED_DIR}/app/ui_assets.cpp
  COMMAND quintavor_embed_assets ${TZ_UI_BUILD}/dist ${TZ_EMBED_DIR}/app/ui_assets.cpp
  DEPENDS quintavor_embed_assets ${TZ_UI_BUILD}/dist.stamp
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(quintavor PRIVATE ${TZ_EMBED_DIR}/app/ui_assets.cpp)
# Tests that serve the embedded build compile the same table.
add_custom_target(ui_assets_source DEPENDS ${TZ_EMBED_DIR}/app/ui_assets.cpp)
