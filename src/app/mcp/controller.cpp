#include "app/mcp/controller.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "project/settings/settings.h"
#include "project/store/manager.h"

namespace tz::app::mcp {

namespace stdfs = std::filesystem;

json::Value McpConnection::to_json() const {
  json::Value v = json::Value::object();
  v.set("settings", settings.to_json());
  v.set("listening", listening);
  v.set("address", address ? json::Value(*address) : json::Value());
  v.set("defaultInputRoot", default_input_root.string());
  v.set("error", error ? json::Value(*error) : json::Value());
  return v;
}

namespace {

ServiceError io_failure(const std::error_code& ec) {
  return ServiceError::from_io(IoError::from_errno(ec.value()));
}

}  // namespace

namespace {

// The input roots canonicalised, each required to be a folder (IO_ERROR, "授权素材目录不存在").
ServiceResult<void> canonical_input_roots(project::McpSettings& settings) {
  for (auto& root : settings.input_roots) {
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(root, ec);
    if (ec) return std::unexpected(io_failure(ec));
    if (!stdfs::is_directory(canonical, ec))
      return std::unexpected(ServiceError("INVALID_PATH", "授权素材目录不存在"));
    root = canonical;
  }
  return {};
}

}  // namespace

ServiceResult<std::pair<project::McpSettings, stdfs::path>> with_default_input_root(
    project::McpSettings settings, const stdfs::path& projects_root) {
  if (auto checked = canonical_input_roots(settings); !checked)
    return std::unexpected(checked.error());
  if (!settings.enabled) return std::pair{std::move(settings), projects_root / "Inputs"};

  if (!projects_root.is_absolute())
    return std::unexpected(ServiceError("INVALID_PATH", "项目根目录必须为绝对路径"));
  // Made and judged as every start makes and judges it: resolved once, this user's alone.
  auto prepared = project::ProjectManager::prepare_root(projects_root);
  if (!prepared) {
    // A root that cannot be made or read is the system's I/O error; a root refused as open to
    // others keeps its own text.
    if (const IoError* io = prepared.error().io_error())
      return std::unexpected(ServiceError::from_io(*io));
    return std::unexpected(ServiceError::from_error(std::move(prepared).error()));
  }
  const stdfs::path& root = *prepared;
  const stdfs::path inputs = root / "Inputs";
  std::error_code ec;
  if (::mkdir(inputs.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
  const auto link_status = stdfs::symlink_status(inputs, ec);
  if (ec) return std::unexpected(io_failure(ec));
  const stdfs::path canonical_inputs = stdfs::canonical(inputs, ec);
  if (ec) return std::unexpected(io_failure(ec));
  if (stdfs::is_symlink(link_status) || canonical_inputs.parent_path() != root)
    return std::unexpected(
        ServiceError("INVALID_INPUT_ROOT", "默认素材目录不能是符号链接或重定向目录"));
  if (std::find(settings.input_roots.begin(), settings.input_roots.end(), canonical_inputs) ==
      settings.input_roots.end())
    settings.input_roots.push_back(canonical_inputs);
  return std::pair{std::move(settings), canonical_inputs};
}

std::string listen_failure(uint16_t port) {
  return fmt::format("无法监听 127.0.0.1:{}，端口可能已被占用", port);
}

McpController::McpController() : state_(std::make_shared<State>()) {}

void McpController::attach(tasks::TaskService tasks,
                           std::function<engines::EnginePaths()> engine_paths,
                           exports::JobController* jobs) {
  std::lock_guard lock(state_->lock);
  state_->jobs = jobs;
  state_->tasks = std::move(tasks);
  state_->engine_paths = std::move(engine_paths);
}

ServiceResult<McpConnection> McpController::configure(project::McpSettings settings) {
  if (settings.port == 0)
    return std::unexpected(ServiceError("INVALID_PORT", "端口必须为 1–65535"));
  // The input roots are checked before the settings are read.
  if (auto checked = canonical_input_roots(settings); !checked)
    return std::unexpected(checked.error());
  auto app_settings = project::load_settings();
  if (!app_settings) return std::unexpected(ServiceError::from_error(app_settings.error()));
  const size_t listed = settings.input_roots.size();
  auto prepared = with_default_input_root(std::move(settings), app_settings->projects_root);
  if (!prepared) return std::unexpected(prepared.error());
  // The roots as the user listed them, canonical, without the default input root.
  std::vector<stdfs::path> settings_roots(
      prepared->first.input_roots.begin(),
      prepared->first.input_roots.begin() + static_cast<std::ptrdiff_t>(listed));

  std::lock_guard lock(state_->lock);
  McpConnection& status = state_->status;
  // The old endpoint stops (and its thread ends) before the new one binds, so the same port
  // can be taken again.
  state_->endpoint.reset();
  status = McpConnection{};
  status.settings = std::move(prepared->first);
  status.default_input_root = std::move(prepared->second);
  if (!status.settings.enabled) return status;
  // The engines are found once for this endpoint; every request's tools use what was found.
  std::function<engines::EnginePaths()> engines;
  if (state_->engine_paths) engines = [found = state_->engine_paths()] { return found; };
  McpTools tools{status.settings, state_->tasks, std::move(engines), state_->jobs};
  // The status keeps the settings as applied: without the default input root, unless listed.
  status.settings.input_roots = settings_roots;
  auto endpoint = Endpoint::start(std::move(tools), status.settings.port);
  if (!endpoint) {
    status.error = listen_failure(status.settings.port);
    return status;
  }
  state_->endpoint = std::move(*endpoint);
  status.listening = true;
  status.address = fmt::format("http://127.0.0.1:{}/mcp", status.settings.port);
  return status;
}

McpConnection McpController::status() const {
  std::lock_guard lock(state_->lock);
  return state_->status;
}

}  // namespace tz::app::mcp
