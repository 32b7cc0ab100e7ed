#pragma once
// The events a test's code sends to the page, kept in order for the test to read back.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bus/ipc.h"

namespace tz::app::exports::testing {

struct EventLog final : bus::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, json::Value>> events;
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(event), payload);
  }
  // The payloads of the events named `name`, in the order they came.
  std::vector<json::Value> of(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<json::Value> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
};

}  // namespace tz::app::exports::testing
