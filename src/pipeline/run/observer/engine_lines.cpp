/*
 * Turns single lines of engine text into counters, phases, severities and display strings. The
 * parsers share a small set of helpers: a token is searched in the line, the text after it is cut
 * at its bracket or first word, and read_count accepts or rejects the digits. An unreadable
 * counter gives an empty result instead of an error, so the caller can go on to treat the line as
 * plain text. Nearly everything here is stateless; the mapper functions alone carry state between
 * lines, in the shared registered counter and in MapperProgressEstimate.
 */
#include "pipeline/run/observer/engine_lines.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/records/crypto.h"
#include "core/text/utf8.h"

namespace tz::pipeline {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 64-bit count: an optional "+", then one or more ASCII digits, no overflow.
std::optional<uint64_t> read_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number past 64 bits has passed the digit test above and is caught here by the out-of-range
  // code: 18446744073709551616 gives nothing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Looks at the first occurrence of the token and cuts at the next "]" and the first "/".
// "Processed file [3/120]" gives 3 of 120 and "[0/5]" is accepted, while "[6/5]" and "[0/0]" give
// nothing.
std::optional<CounterPair> counter_after(std::string_view line, std::string_view token, bool trim) {
  size_t at = line.find(token);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + token.size());
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = rest.substr(0, close);
  size_t slash = inside.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view a = inside.substr(0, slash), b = inside.substr(slash + 1);
  // Without trimming the digits must touch the bracket and the slash, so "[ 3/10]" is not read.
  if (trim) {
    a = trim_ascii(a);
    b = trim_ascii(b);
  }
  auto current = read_count(a), total = read_count(b);
  if (!current || !total || *total == 0 || *total < *current) return std::nullopt;
  return CounterPair{*current, *total};
}

std::optional<CounterPair> first_counter(std::string_view line,
                                         std::initializer_list<std::string_view> tokens) {
  // The order of the tokens decides, not their place in the line; a token whose counter is
  // unreadable lets the next one try.
  for (auto t : tokens)
    if (auto p = counter_after(line, t, true)) return p;
  return std::nullopt;
}

bool is_timestamp_word(std::string_view w) {
  if (w.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (w[i] < '0' || w[i] > '9') return false;
  // The "t" between day and time is matched in lower case, so the word must come from a
  // lower-cased line.
  return contains(w, "-") && contains(w, "t");
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Finds the level in "[time level ...]", "[level ...]" or "time level ...". The result is a view
// into `lower`, which must outlive it.
std::optional<std::string_view> level_word(std::string_view lower) {
  if (lower.starts_with("[")) {
    size_t close = lower.find(']');
    if (close != std::string_view::npos) {
      auto w = words(lower.substr(1, close - 1));
      if (w.empty()) return std::nullopt;
      if (is_timestamp_word(w[0])) {
        if (w.size() > 1) return w[1];
        return std::nullopt;
      }
      if (w[0] == "warn" || w[0] == "warning" || w[0] == "error") return w[0];
      // A closed bracket that starts with some other word ends the search; the unbracketed form
      // below is tried when no bracket closes or none opens the line.
      return std::nullopt;
    }
  }
  auto w = words(lower);
  if (w.size() > 1 && is_timestamp_word(w[0])) return w[1];
  return std::nullopt;
}

// The exhaustive matcher counts blocks in two levels, "Matching block [a/A, b/B]": block b of
// B in row a of A, both from 1, is block (a - 1) x B + b of A x B.
std::optional<CounterPair> nested_block_counter(std::string_view line) {
  constexpr std::string_view kToken = "Matching block [";
  size_t at = line.find(kToken);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kToken.size());
  size_t close = rest.find(']');
  size_t comma = rest.find(',');
  // A comma has to stand inside the bracket; a one-level "[4/5]" is left to the flat grammar.
  if (close == std::string_view::npos || comma == std::string_view::npos || comma > close)
    return std::nullopt;
  auto level = [](std::string_view part) -> std::optional<CounterPair> {
    size_t slash = part.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto current = read_count(trim_ascii(part.substr(0, slash)));
    auto total = read_count(trim_ascii(part.substr(slash + 1)));
    // Refusing 0 also keeps row->current - 1 below from wrapping round.
    if (!current || !total || *current < 1 || *current > *total) return std::nullopt;
    return CounterPair{*current, *total};
  };
  auto row = level(rest.substr(0, comma));
  auto column = level(rest.substr(comma + 1, close - comma - 1));
  if (!row || !column) return std::nullopt;
  uint64_t total = 0, before = 0, current = 0;
  // For "[2/3, 4/5]" this gives total 3 x 5 = 15, before (2 - 1) x 5 = 5 and current 5 + 4 = 9.
  // Products that do not fit 64 bits give no counter instead of a wrapped one.
  if (__builtin_mul_overflow(row->total, column->total, &total) ||
      __builtin_mul_overflow(row->current - 1, column->total, &before) ||
      __builtin_add_overflow(before, column->current, &current))
    return std::nullopt;
  return CounterPair{current, total};
}

// The registered-image count a mapper line carries: "num_reg_frames=N" (or "num_reg_frames =
// N"), or COLMAP 3.8's "Registering image #ID (N)". Absent when the line names none; a present
// but unreadable count is an empty optional inside.
std::optional<std::optional<uint64_t>> registered_count(std::string_view line) {
  if (contains(line, "num_reg_frames=") || contains(line, "num_reg_frames =")) {
    auto text = value_after(line, "num_reg_frames=");
    if (!text) text = value_after(line, "num_reg_frames =");
    // Both branches have the inner optional's type, so a missing number comes back as a present
    // outer value with nothing inside, which is how the caller tells it from a line without the
    // token.
    return text ? read_count(*text) : std::nullopt;
  }
  constexpr std::string_view kRegistering = "Registering image #";
  size_t at = line.find(kRegistering);
  if (at == std::string_view::npos) return std::nullopt;
  auto w = words(line.substr(at + kRegistering.size()));
  // A line that breaks off before "(N)" counts as naming no count; "#12 (5)" goes on and yields 5,
  // and "#12 (x)" is present but unreadable.
  if (w.size() < 2 || !read_count(w[0]) || !w[1].starts_with('(') || !w[1].ends_with(')'))
    return std::nullopt;
  return read_count(w[1].substr(1, w[1].size() - 2));
}

}  // namespace

bool is_bundle_or_retriangulation(std::string_view lower) {
  return contains(lower, "retriangulation") || contains(lower, "global bundle adjustment");
}

std::optional<std::string> value_after(std::string_view line, std::string_view token) {
  size_t at = line.find(token);
  if (at == std::string_view::npos) return std::nullopt;
  auto w = words(line.substr(at + token.size()));
  if (w.empty()) return std::nullopt;
  std::string_view v = w[0];
  // Closing punctuation is stripped before the digit test, so "12)," gives "12", while "12px" is
  // refused.
  while (!v.empty() && (v.back() == ')' || v.back() == ',' || v.back() == ';' || v.back() == ']'))
    v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(v);
}

std::optional<CounterPair> parse_counter_after(std::string_view line, std::string_view token) {
  return counter_after(line, token, true);
}

std::optional<CounterPair> parse_bracket_progress(std::string_view line) {
  return first_counter(line, {"Processed file [", "Processed image ["});
}

std::optional<CounterPair> parse_matching_progress(std::string_view line) {
  // The flat grammar cannot read a two-level line: for "[2/3, 4/5]" it would take "3, 4/5" as the
  // total and reject it.
  if (auto nested = nested_block_counter(line)) return nested;
  return first_counter(
      line, {"Matching block [", "Matching image [", "Processing image [", "Indexing image ["});
}

std::optional<CounterPair> parse_undistortion_progress(std::string_view line) {
  auto p = counter_after(line, "Undistorting image [", false);
  // Undistorted images count from 1 here, so "[0/10]" is no reading although the shared helper
  // accepts it.
  if (!p || p->current < 1) return std::nullopt;
  return p;
}

std::optional<uint64_t> parse_ffmpeg_frame(std::string_view line) {
  if (!line.starts_with("frame=")) return std::nullopt;
  // The whole remainder must be the number: "frame=  120" reads as 120, but a status line that
  // goes on with further fields after the count gives nothing.
  return read_count(trim_ascii(line.substr(6)));
}

// Lines fall into three groups: a new initial pair resets the shared counter, a bundle adjustment
// or retriangulation repeats it, and a registration line sets it.
std::optional<ProgressReading> parse_mapper_progress(std::string_view line,
                                                     std::atomic<uint64_t>& registered,
                                                     std::optional<uint64_t> expected) {
  // An expected total of 0 is treated as unknown, which also keeps it from being used as a divisor
  // later.
  const bool known = expected && *expected != 0;
  const std::optional<uint64_t> total = known ? expected : std::nullopt;
  if (contains(line, "Registering initial image pair") ||
      contains(line, "Initializing with image pair")) {
    // The mapper begins a model from a new pair, so a count left from the previous attempt must
    // not appear on its next bundle adjustment.
    registered.store(0);
    return ProgressReading{total, 0, friendly_engine_line(line)};
  }
  const auto count = registered_count(line);
  // A count that is named but unreadable drops the reading; going on would report the older count
  // as this line's.
  if (count && !*count) return std::nullopt;
  const std::optional<uint64_t> v = count ? *count : std::nullopt;
  if (v && known && *v > *expected) return std::nullopt;
  std::string lower = utf8::ascii_lower(line);
  if (is_bundle_or_retriangulation(lower)) {
    if (v) {
      uint64_t seen = registered.load();
      // Raises the counter to v and never lowers it: a failed exchange reloads `seen`, and the
      // loop ends once the stored value has reached v. The plain store at the end of this function
      // may lower it.
      while (seen < *v && !registered.compare_exchange_weak(seen, *v)) {
      }
    }
    // A global bundle adjustment or retriangulation carries the count it works on, in the
    // engine's own words.
    uint64_t r = registered.load();
    // Nothing has been registered yet, so there is no count to show and the caller handles the
    // line as ordinary text.
    if (r == 0) return std::nullopt;
    return ProgressReading{total, r, friendly_engine_line(line)};
  }
  if (!v) return std::nullopt;
  registered.store(*v);
  return ProgressReading{total, *v, fmt::format("已注册 {} 张图像", *v)};
}

// Estimates the stage's fraction from the largest registered count so far, scaled to 0.9 so that
// room remains for work after the last image. With 150 of 200 images registered it is 0.9 x 150 /
// 200 = 0.675. An unknown total, or a count above it, gives no fraction.
std::pair<bool, float> MapperProgressEstimate::observe(std::string_view line, uint64_t current,
                                                       std::optional<uint64_t> total) {
  if (!total || *total == 0 || current > *total) return {false, 0.0f};
  std::string lower = utf8::ascii_lower(line);
  if (!is_bundle_or_retriangulation(lower) && registered_count(line) && current != 0) {
    // Keeping the maximum stops a model that starts again with few images from pulling the
    // fraction back.
    max_registered = seen ? std::max(max_registered, current) : current;
    seen = true;
  }
  float registered = seen ? static_cast<float>(max_registered) : 0.0f;
  return {true, 0.9f * registered / static_cast<float>(*total)};
}

std::string matching_unit(std::string_view line) {
  if (contains(line, "Indexing image [")) return "matchingIndexImages";
  if (contains(line, "Processing image [") || contains(line, "Matching image ["))
    return "matchingImages";
  // Also the answer for lines without a counter, so the unit means something only together with a
  // reading.
  return "matchingBatches";
}

std::optional<std::string> matching_phase(std::string_view line) {
  std::string lower = utf8::ascii_lower(line);
  bool loop = contains(lower, "loop detection") || contains(lower, "loop closure");
  // A line saying that loop detection is skipped must not open the loop phase, hence this test
  // comes first.
  if (contains(lower, "skip") && loop) return std::nullopt;
  if (loop || contains(lower, "vocabulary tree")) return "matchingLoop";
  if (contains(lower, "generating sequential image pairs")) return "matchingSequential";
  if (contains(lower, "matching local") || contains(lower, "importing image pairs"))
    return "matchingLocal";
  return std::nullopt;
}

bool is_useful_line(std::string_view line) {
  // The words are matched as parts of lower-cased text, so "triang" covers both "triangulated" and
  // "retriangulation".
  static constexpr std::array<std::string_view, 15> kWords = {
      "bundle",  "register", "triang",         "elapsed",   "warning",
      "error",   "failed",   "cannot",         "unable to", "writing",
      "loading", "matching", "loop detection", "aligning",  "transforming"};
  return contains_any(utf8::ascii_lower(line), kWords);
}

bool engine_final_line(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kWords = {
      "training loop completed", "done training!", "export succeeded", "export failed after"};
  return contains_any(utf8::ascii_lower(line), kWords);
}

std::string friendly_engine_line(std::string_view line) {
  std::string_view t = utf8::trim(line);
  // Counted in characters, not bytes, so the cut cannot split a multi-byte character.
  if (utf8::count(t) <= 360) return std::string(t);
  return std::string(utf8::first_chars(t, 360)) + "…";
}

uint64_t runtime_line_signature(const RuntimeSnapshot& s) {
  // Only what the trainer reports; the process id, times and resources are left out.
  std::string text = s.phase;
  text += '\x1f';
  // The leading "1" or "0" tells a present value from an absent one: a device named "0" gives
  // "10", no device gives "0". The control characters keep neighbouring fields from running
  // together.
  text += s.device ? "1" + *s.device : std::string("0");
  text += '\x1f';
  text += s.backend ? "1" + *s.backend : std::string("0");
  text += '\x1f';
  for (const auto& [k, v] : s.config) text += k + '\x1e' + v + '\x1d';
  text += '\x1f';
  if (s.training) {
    text += "1" + s.training->to_json().dump();
  } else {
    text += "0";
  }
  return crypto::siphash13(text);
}

// Errors are tested before warnings, so "warning: failed to read x" is an Error through its
// phrase.
LineSeverity classify_line(std::string_view trimmed) {
  std::string lower = utf8::ascii_lower(trimmed);
  auto level = level_word(lower);
  std::optional<char> glog;
  auto w = words(lower);
  // A glog prefix is one letter followed by four or eight digits. Other first characters are kept
  // as well but match none of the letters tested below.
  if (!w.empty() && (w[0].size() == 5 || w[0].size() == 9)) {
    bool digits = true;
    for (size_t i = 1; i < w[0].size(); ++i)
      if (w[0][i] < '0' || w[0][i] > '9') digits = false;
    if (digits) glog = w[0][0];
  }
  static constexpr std::array<std::string_view, 11> kErrorPhrases = {
      "check failed:",
      "fatal error",
      "fatal:",
      "panicked at",
      "wgpu error:",
      "out of memory",
      "buffertoobig",
      "failed to create any sparse model",
      "failed to read",
      "cannot open database",
      "export failed after"};
  if (glog == 'e' || glog == 'f' || level == "error" || trimmed.starts_with("ERROR ") ||
      lower.starts_with("error:") || lower.starts_with("fatal ") ||
      contains_any(lower, kErrorPhrases)) {
    return LineSeverity::Error;
  }
  if (glog == 'w' || level == "warning" || level == "warn" || trimmed.starts_with("WARN ") ||
      lower.starts_with("warning:") || lower.starts_with("warn:") ||
      contains(lower, "deprecated pixel format")) {
    return LineSeverity::Warning;
  }
  return LineSeverity::None;
}

}  // namespace tz::pipeline
