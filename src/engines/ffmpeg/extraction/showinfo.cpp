/*
 * Parses the log lines of three named showinfo filters and joins them into statistics text. A
 * source line replaces the remembered source frame, and a line from either output branch is paired
 * with that frame and appended to its branch. The order in which lines arrive therefore decides
 * the pairing, and they must be fed in the order logged. One mutex guards the remembered frame,
 * the time base and both texts.
 */
#include "engines/ffmpeg/extraction/showinfo.h"

#include <fcntl.h>

#include <charconv>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "engines/ffmpeg/args.h"
#include "engines/ffmpeg/extraction/frame_map.h"

namespace tz::engines {

namespace {

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The text after "name:" up to the next space, with the spaces after the colon skipped.
std::optional<std::string_view> field(std::string_view s, std::string_view name) {
  // The name must open the text or follow a space, so "n:" is not found at the end of "duration:".
  size_t at = s.find(name);
  while (at != std::string_view::npos && at > 0 && s[at - 1] != ' ') at = s.find(name, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  // Padding after the colon is allowed: "pts:   1024 " gives "1024".
  std::string_view rest = skip_spaces(s.substr(at + name.size()));
  return rest.substr(0, rest.find(' '));
}

// The whole text must be a number that fits T: "12x", an empty text and, for an unsigned T, "-1"
// give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The message of a line logged by the named filter instance: "[name @ 0x...] message".
std::optional<std::string_view> message_of(std::string_view line, std::string_view name) {
  // The " @ " closes the name, so an instance whose name merely begins with this one does not
  // match.
  std::string prefix = fmt::format("[{} @ ", name);
  size_t at = line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  size_t close = line.find("] ", at + prefix.size());
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(close + 2);
}

struct FrameLine {
  uint64_t n = 0;
  std::optional<int64_t> pts;
};

std::optional<FrameLine> frame_line(std::string_view msg) {
  // Keeps out the filter's other messages, which may share the same prefix but do not start with a
  // frame number.
  if (!msg.starts_with("n:")) return std::nullopt;
  auto n = field(msg, "n:");
  auto pts = field(msg, "pts:");
  if (!n || !pts) return std::nullopt;
  FrameLine f;
  auto nv = number<uint64_t>(*n);
  if (!nv) return std::nullopt;
  f.n = *nv;
  if (*pts != "NOPTS") {
    auto pv = number<int64_t>(*pts);
    if (!pv) return std::nullopt;
    f.pts = *pv;
  }
  return f;
}

// A new file: nothing already at the name (a link included) is written through.
Status write_text(const std::filesystem::path& path, std::string_view text) {
  TZ_TRY(fd, fs::create_exclusive(path, 0600));
  TZ_CHECK(fs::write_all(fd.get(), text));
  return fd.close();
}

}  // namespace

// At the cap further lines are dropped without a trace, which bounds the text however long the run
// lasts.
void ShowinfoCollector::record(Branch& b, uint64_t seq, std::optional<int64_t> pts) {
  if (b.lines >= cap_) return;
  ++b.lines;
  int64_t source = -1;
  // Two absent timestamps also agree. With source frame 40 at PTS 1024, output 3 at 1024 in time
  // base 1/25 becomes "3\t40\t1024\t1/25"; at PTS 1025 its source would be -1.
  if (last_source_ && last_source_->pts == pts) source = static_cast<int64_t>(last_source_->n);
  fmt::format_to(std::back_inserter(b.text), "{}\t{}\t{}\t{}\n", seq, source, pts.value_or(kNoPts),
                 source_time_base_);
}

void ShowinfoCollector::observe(std::string_view line) {
  // Drops unrelated lines before the lock is taken.
  if (line.find("[showinfo@tz") == std::string_view::npos) return;
  std::lock_guard lk(mu_);
  if (auto msg = message_of(line, kShowinfoSource)) {
    if (msg->starts_with("config in time_base:")) {
      // 20 is the length of "config in time_base:", so " 1/25, ..." yields "1/25". Lines recorded
      // before this message carry "0/0", which the statistics reader refuses for its zero
      // denominator.
      std::string_view tb = skip_spaces(msg->substr(20));
      source_time_base_ = std::string(tb.substr(0, tb.find(',')));
    } else if (auto f = frame_line(*msg)) {
      last_source_ = Source{f->n, f->pts};
    }
    return;
  }
  if (auto msg = message_of(line, kShowinfoFrames)) {
    if (auto f = frame_line(*msg)) record(frames_, f->n, f->pts);
    return;
  }
  if (auto msg = message_of(line, kShowinfoMasks)) {
    if (auto f = frame_line(*msg)) record(masks_, f->n, f->pts);
  }
}

Status ShowinfoCollector::write_stats(const std::filesystem::path& frames,
                                      const std::optional<std::filesystem::path>& masks) const {
  // Held across both writes, so the two files show the same moment; observe() waits meanwhile. If
  // the masks file fails, the frames file stays behind.
  std::lock_guard lk(mu_);
  TZ_CHECK(write_text(frames, frames_.text));
  if (masks) TZ_CHECK(write_text(*masks, masks_.text));
  return {};
}

std::string ShowinfoCollector::frames_text() const {
  std::lock_guard lk(mu_);
  return frames_.text;
}

std::string ShowinfoCollector::masks_text() const {
  std::lock_guard lk(mu_);
  return masks_.text;
}

}  // namespace tz::engines
