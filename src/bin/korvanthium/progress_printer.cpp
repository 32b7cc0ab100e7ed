#include "bin/korvanthium/progress_printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

namespace tz::cli {

namespace {

// The cells a code point takes: two for the wide and full-width ranges, none for combining
// marks, one otherwise.
size_t cells_of(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                    (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                    (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The length of the UTF-8 sequence that `lead` starts (1 for a stray byte) and its code point.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  const auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::string fit_to_columns(std::string_view text, size_t columns) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t n = decode(text, i, c);
    const size_t w = cells_of(c);
    if (used + w > columns) break;
    used += w;
    i += n;
  }
  return std::string(text.substr(0, i));
}

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal, size_t columns)
    : out_(out), terminal_(terminal), columns_(columns) {}

ProgressPrinter ProgressPrinter::for_stderr() {
  const bool terminal = isatty(STDERR_FILENO) == 1;
  winsize size{};
  size_t columns = 0;
  if (terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
  return ProgressPrinter(stderr, terminal, columns);
}

ProgressPrinter::~ProgressPrinter() {
  finish();
}

void ProgressPrinter::line(std::string_view text) {
  if (!terminal_) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    return;
  }
  // Back to the line's start, the new text (one cell short of the width, so that the cursor
  // never wraps onto a line of its own), then the rest of the old text cleared.
  const std::string shown = columns_ > 1 ? fit_to_columns(text, columns_ - 1) : std::string(text);
  std::fputs("\r", out_);
  std::fwrite(shown.data(), 1, shown.size(), out_);
  std::fputs("\x1b[K", out_);
  std::fflush(out_);
  open_ = true;
}

void ProgressPrinter::finish() {
  if (!open_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_ = false;
}

}  // namespace tz::cli
