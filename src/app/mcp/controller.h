#pragma once
// The local MCP server's controller: the MCP settings in force, whether the server listens and
// where, the default input root (the projects root's "Inputs" folder) and the last error. The
// start-up task and the MCP settings commands configure it under its lock, so the two never
// interleave and the one that configures last decides what runs. Every configure that passes
// the checks stops the running endpoint first; an enabled one then binds 127.0.0.1 at its port
// and serves there until the next configure (a port that cannot be bound is reported in
// "error").
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/mcp/server.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "project/settings/mcp_settings.h"

namespace tz::app::mcp {

struct McpConnection {
  project::McpSettings settings;
  bool listening = false;
  std::optional<std::string> address;
  std::filesystem::path default_input_root;
  std::optional<std::string> error;

  json::Value to_json() const;
};

// The status error when the port cannot be bound.
std::string listen_failure(uint16_t port);

class McpController {
 public:
  McpController();

  // The desktop's task service and how its engines are found: each endpoint start finds them
  // once, and the tools of that endpoint use what it found.
  void attach(tasks::TaskService tasks, std::function<engines::EnginePaths()> engine_paths,
              exports::JobController* jobs = nullptr);

  // Checks the settings (port, input roots, the default input root), then replaces the status.
  // The checks fail before the lock is taken and leave the controller unchanged.
  ServiceResult<McpConnection> configure(project::McpSettings settings);
  McpConnection status() const;

 private:
  struct State {
    std::mutex lock;
    McpConnection status;
    std::unique_ptr<Endpoint> endpoint;
    std::optional<tasks::TaskService> tasks;
    std::function<engines::EnginePaths()> engine_paths;
    exports::JobController* jobs = nullptr;
  };
  std::shared_ptr<State> state_;
};

// The input roots canonicalised, each required to be a folder, and the default input root added:
// with the server enabled the projects root (absolute) is made and judged as every start makes it
// (ProjectManager::prepare_root: resolved once, this user's alone, 0700) and its "Inputs" folder
// made 0700, which must not be a link or lead elsewhere; disabled, nothing is created or tested.
ServiceResult<std::pair<project::McpSettings, std::filesystem::path>> with_default_input_root(
    project::McpSettings settings, const std::filesystem::path& projects_root);

}  // namespace tz::app::mcp
