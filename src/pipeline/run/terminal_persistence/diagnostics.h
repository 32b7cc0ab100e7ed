#pragma once
// Diagnostics: the runner's record of failures to save a failed run's terminal records. A failed
// save never replaces the run's own error; its key=value block is kept here (at most three
// distinct blocks) and shown below the run's failure text.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace tz::pipeline {

enum class TerminalSaveStep : uint8_t {
  WriteTerminalMetadata,
  ReadTerminalState,
  WriteTerminalState
};

// The block of one failed save: the step and path role, the write-protocol substeps found in the
// error's contexts, and the innermost error's kind.
std::string terminal_save_block(TerminalSaveStep step, const Error& error);

class Diagnostics {
 public:
  static constexpr size_t kMaxBlocks = 3;

  // Logs the block as a warning and keeps it unless it is already held or three are held.
  void record(TerminalSaveStep step, const Error& error);
  void clear();
  std::vector<std::string> blocks() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> blocks_;
};

}  // namespace tz::pipeline
