#pragma once
// What the re-extraction of a frozen video source takes from its run (see frozen_source.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "core/process.h"

namespace tz::pipeline {

class PipelineRunner;

struct FrozenSourceRun {
  std::function<Status(const std::filesystem::path&)> authorize;
  std::function<void()> announce;  // the extractingFrames stage under the source's id
  std::filesystem::path ffmpeg;
  const process::ProcessManager* manager = nullptr;
  process::UpdateCallback observer;  // counts `frames` extracted frames
  CancellationToken cancel;
};

FrozenSourceRun frozen_source_run(const PipelineRunner& runner, std::string source_id,
                                  bool panorama, uint64_t frames);

}  // namespace tz::pipeline
