#pragma once
// How `generate` shows its progress on standard error: on a terminal one line, redrawn in place
// as the run moves (cut to the terminal's width); elsewhere (a file, a pipe) one line per change,
// so that a log keeps every step.
#include <cstdio>
#include <string>
#include <string_view>

namespace tz::cli {

class ProgressPrinter {
 public:
  // `terminal` chooses the redrawn line; `columns` is the terminal's width (0: unknown).
  ProgressPrinter(std::FILE* out, bool terminal, size_t columns);
  // The printer standard error needs: a terminal when it is one, its width as it is now.
  static ProgressPrinter for_stderr();
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  // One progress line, without its newline.
  void line(std::string_view text);
  // Ends a redrawn line, so that whatever is written next starts on a line of its own.
  void finish();

 private:
  std::FILE* out_;
  bool terminal_;
  size_t columns_;
  bool open_ = false;
};

// The longest start of `text` that takes at most `columns` terminal cells (wide East Asian
// characters take two), cut at a character boundary.
std::string fit_to_columns(std::string_view text, size_t columns);

}  // namespace tz::cli
