#pragma once
// The background GPS checks of photo folders an agent inspects: whether the photos carry GPS
// positions, never the positions. A check opens each photo it reads once, without following a
// link, inside the agent's input roots, and reads only that open file. The verdicts are the
// process's, by folder identity, for its whole life (at most 64 folders at a time), so a handler
// that replaces another one (new MCP settings) answers what the earlier one found. Each check is
// one job on the blocking pool, awaited by a thread of the handler that started it: the last copy
// of the handler stops and joins them, and a check stopped so leaves no verdict behind, so that
// the folder is checked again when next asked.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/records/json.h"

namespace tz::app::mcp::intake {

// The blocking job of one check, by name; a job that ends without an answer leaves the folder
// "unavailable".
inline constexpr std::string_view kGpsCheckJob = "mcp-gps-check";

class GpsChecks {
 public:
  GpsChecks() = default;
  GpsChecks(const GpsChecks&) = delete;
  GpsChecks& operator=(const GpsChecks&) = delete;
  // Stops the checks still running and waits for them.
  ~GpsChecks();

  // {"detected", "status"} for the folder with this identity: the verdict of its check, or
  // "pending" after starting one. Never waits for a scan.
  json::Value summary(const std::vector<std::filesystem::path>& roots,
                      const std::filesystem::path& folder, const std::string& identity);

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void check(const std::stop_token& stop, const std::vector<std::filesystem::path>& roots,
             const std::filesystem::path& folder, const std::string& identity);
  // Joins and drops the checks that have ended.
  void reap_locked();

  std::mutex threads_lock_;
  std::vector<Running> running_;
};

}  // namespace tz::app::mcp::intake
