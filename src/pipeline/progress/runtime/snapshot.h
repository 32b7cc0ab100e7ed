#pragma once
// The live state of one observed engine process (in practice the trainer): its phase, timing,
// training progress, device, backend, configuration values and latest resource sample.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/process/process_records.h"
#include "core/records/json.h"
#include "core/text/time.h"

namespace tz::pipeline {

struct TrainingRuntime {
  std::optional<uint64_t> iteration;
  std::optional<uint64_t> total;
  uint64_t startIter = 0;
  uint32_t lod = 0;
  std::optional<double> stepsPerSecond;
  std::optional<double> remainingSeconds;
  std::optional<uint64_t> splatCount;
  std::optional<double> psnr;
  std::optional<double> ssim;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<TrainingRuntime> from_json(const json::Value& v);
  bool operator==(const TrainingRuntime&) const = default;
};

struct RuntimeSnapshot {
  uint32_t processId = 0;
  std::string phase = "starting";
  timefmt::SystemTime updatedAt{};
  uint64_t lastOutputAgeMs = 0;
  std::optional<TrainingRuntime> training;
  std::optional<std::string> device;
  std::optional<std::string> backend;
  std::map<std::string, std::string> config;  // written in ascending key order
  std::optional<process::ProcessResources> resources;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<RuntimeSnapshot> from_json(const json::Value& v);
  bool operator==(const RuntimeSnapshot&) const = default;
};

}  // namespace tz::pipeline
