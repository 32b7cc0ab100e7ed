#pragma once
// Per-frame statistics for FFmpeg releases that cannot write them themselves. The exact
// extraction's script then carries three named showinfo filters: one before `select` that logs
// every decoded frame (its n is the source frame index that `select` tests), and one on each
// encoder branch that logs every frame sent to the encoder (its n is the output sequence). The
// filter graph passes a frame through synchronously, so the frame an output line reports is the
// one the source filter logged last; its PTS must agree, or the line is written with source
// index -1 and the statistics reader refuses it. The collector turns the lines into the same
// statistics file that FFmpeg 6.1 writes, so that one reader proves both.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::engines {

class ShowinfoCollector {
 public:
  // `record_cap`: the most output lines kept per branch (the statistics reader refuses more than
  // the plan plus one, so plan + 2 is enough to prove an excess).
  explicit ShowinfoCollector(uint64_t record_cap) : cap_(record_cap) {}

  // One standard-error line of FFmpeg; other lines are ignored. Safe from several threads.
  void observe(std::string_view line);

  // Writes the statistics of the frames branch and, when given, of the masks branch, in the
  // statistics format (one "{n}\t{ni}\t{ptsi}\t{tbi}" line per frame).
  Status write_stats(const std::filesystem::path& frames,
                     const std::optional<std::filesystem::path>& masks) const;

  // The statistics text of one branch (for tests).
  std::string frames_text() const;
  std::string masks_text() const;

 private:
  struct Source {
    uint64_t n = 0;
    std::optional<int64_t> pts;
  };
  struct Branch {
    std::string text;
    uint64_t lines = 0;
  };
  void record(Branch& b, uint64_t seq, std::optional<int64_t> pts);

  mutable std::mutex mu_;
  uint64_t cap_;
  std::optional<Source> last_source_;
  std::string source_time_base_ = "0/0";
  Branch frames_, masks_;
};

}  // namespace tz::engines
