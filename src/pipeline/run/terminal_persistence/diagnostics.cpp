/*
 * Builds the key=value block of a failed terminal save and keeps distinct blocks for later
 * display. record() formats and logs the block before taking the mutex, so the lock covers just
 * the list, which clear() and blocks() guard with the same mutex. Two failures count as the same
 * when their whole block text is equal.
 */
#include "pipeline/run/terminal_persistence/diagnostics.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "pipeline/recovery/retry_preparation/context.h"

namespace tz::pipeline {

namespace {

// A context line is copied into a block only when it equals one of these entries in full, which
// keeps other diagnostic text out.
constexpr std::array<std::string_view, 6> kWriteSubsteps = {
    "io_substep=replace_state",    "io_substep=sync_state_temp",   "io_substep=flush_state_temp",
    "io_substep=write_state_temp", "io_substep=verify_state_temp", "io_substep=create_state_temp"};

}  // namespace

std::string terminal_save_block(TerminalSaveStep step, const Error& error) {
  // Indexed by the numeric value of the step, so the rows must stay in the order of the
  // TerminalSaveStep enumerators.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSteps = {{
      {"write_terminal_metadata", "project_metadata"},
      {"read_terminal_state", "project_state"},
      {"write_terminal_state", "project_state"},
  }};
  const auto& [name, role] = kSteps[static_cast<size_t>(step)];
  std::vector<std::string> lines{fmt::format("terminal_save_operation={}", name),
                                 fmt::format("path_role={}", role)};
  const Error* layer = &error;
  while (const auto* ctx = layer->context_payload()) {
    std::string_view block = ctx->diagnostic;
    while (!block.empty()) {
      size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::find(kWriteSubsteps.begin(), kWriteSubsteps.end(), line) != kWriteSubsteps.end() &&
          std::find(lines.begin(), lines.end(), line) == lines.end()) {
        lines.emplace_back(line);
      }
      // The last line has no newline; going on would remove npos + 1 = 0 characters and loop
      // forever.
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
    layer = &*ctx->inner;
  }
  const Error& inner = error.innermost();
  if (const IoError* io = inner.io_error()) {
    lines.push_back(fmt::format("secondary_error_kind={}", io_error_kind_name(*io)));
    if (io->code != 0) lines.push_back(fmt::format("secondary_os_error={}", io->code));
  } else if (inner.is(Error::Kind::Json)) {
    JsonErrorFacts facts = json_error_facts(*inner.text());
    lines.push_back(fmt::format("secondary_error_kind=json_{}", facts.category));
    lines.push_back(fmt::format("json_line={}", facts.line));
    lines.push_back(fmt::format("json_column={}", facts.column));
  } else {
    lines.emplace_back("secondary_error_kind=unexpected_persistence_error");
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void Diagnostics::record(TerminalSaveStep step, const Error& error) {
  std::string block = terminal_save_block(step, error);
  // Logged even when the block is then dropped as a duplicate or because the list is full.
  spdlog::warn("Terminal record persistence failed detail={}", block);
  std::lock_guard lock(mutex_);
  if (blocks_.size() >= kMaxBlocks) return;
  if (std::find(blocks_.begin(), blocks_.end(), block) != blocks_.end()) return;
  blocks_.push_back(std::move(block));
}

void Diagnostics::clear() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
}

std::vector<std::string> Diagnostics::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

}  // namespace tz::pipeline
