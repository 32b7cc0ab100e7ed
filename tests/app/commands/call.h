#pragma once
// Dispatches one command through the table and waits for its answer, as the page would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/bus/ipc.h"

namespace tz::app::commands::testing {

inline bus::Answer call(const bus::CommandTable& table, std::string name, json::Value args,
                        std::chrono::seconds wait = std::chrono::seconds(60)) {
  std::promise<bus::Answer> answer;
  bus::Reply reply(name, [&](bus::Answer a) { answer.set_value(std::move(a)); });
  EXPECT_TRUE(table.dispatch(bus::Request{name, std::move(args), {}}, reply)) << name;
  auto f = answer.get_future();
  if (f.wait_for(wait) != std::future_status::ready) return bus::Answer::error_text("no answer");
  return f.get();
}

}  // namespace tz::app::commands::testing
