#pragma once
// The background GPS checks of photo folders an agent inspects: whether the photos carry GPS
// positions, never the positions. A check opens each photo it reads once, without following a
// link, inside the agent's input roots, and reads only that open file. Checks belong to the
// handler that started them: the last copy of the handler stops and joins them, so that no check
// outlives what it reports to.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records/json.h"

namespace tz::app::mcp::intake {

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
  enum class State { Pending, Yes, No, Unavailable };
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void check(const std::stop_token& stop, const std::vector<std::filesystem::path>& roots,
             const std::filesystem::path& folder, const std::string& identity);
  // Joins and drops the checks that have ended.
  void reap_locked();

  std::mutex lock_;  // the verdicts
  std::map<std::string, State> checks_;
  std::mutex threads_lock_;
  std::vector<Running> running_;
};

}  // namespace tz::app::mcp::intake
