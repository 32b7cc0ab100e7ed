/*
 * Turns a statistics file into records, judges them against the plan and puts the verdict on disk.
 * Parsing is strict and stops at the first bad line, so a returned vector holds complete records
 * numbered from 0 without a gap. The assessment reads no file: it takes such records, the plan and
 * the image counts, and gives the flags and index lists that the summary prints and a manifest can
 * carry. No state is kept between calls.
 */
#include "engines/ffmpeg/extraction/frame_map.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "engines/diagnostics.h"
#include "engines/ffmpeg/args.h"

namespace tz::engines {

namespace {

// Counted without the line ending: 256 bytes followed by "\r\n" still pass, 257 do not.
constexpr size_t kMaxLineBytes = 256;
// Bounds only the memory reserved up front, so a huge planned count costs little before records
// arrive; the vector still grows past it when needed.
constexpr uint64_t kMaxReserved = 16384;

// std::from_chars takes a minus but no plus, hence the plus removed first: "+7" gives 7. The whole
// text must be used up and fit in 64 bits, so "7x", "-" and "9223372036854775808" give nullopt.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A run of white space counts as one separator and gives no empty field. The views point into the
// text behind `s` and must not outlive it.
std::vector<std::string_view> split_ascii_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !ascii_space(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// `expected_sequence` is the caller's own count of records, while `number` serves the messages
// only. Fields are checked from left to right and the first bad one decides the message.
Result<EncodedFrameMapping> parse_record(std::string_view line, uint64_t number,
                                         uint64_t expected_sequence) {
  auto fields = split_ascii_white(line);
  if (fields.size() != 4)
    return fail_message(
        fmt::format("frame statistics line {} has {} fields instead of 4", number, fields.size()));
  EncodedFrameMapping m;
  auto seq = parse_plain_unsigned<uint64_t>(fields[0]);
  if (!seq)
    return fail_message(
        fmt::format("frame statistics line {} has an invalid output sequence", number));
  if (*seq != expected_sequence)
    return fail_message(
        fmt::format("frame statistics output sequence is not contiguous at line {}", number));
  m.output_sequence = *seq;
  // Read as signed so that a well-formed -1 gets its own message below instead of passing for a
  // malformed number.
  auto source = parse_i64(fields[1]);
  if (!source)
    return fail_message(
        fmt::format("frame statistics line {} has an invalid source frame index", number));
  if (*source < 0)
    return fail_message(
        fmt::format("frame statistics line {} does not identify a source frame", number));
  m.source_frame_index = static_cast<uint64_t>(*source);
  auto pts = parse_i64(fields[2]);
  if (!pts)
    return fail_message(fmt::format("frame statistics line {} has an invalid input PTS", number));
  // Left empty for the sentinel, so a missing timestamp becomes null in the JSON rather than
  // 9223372036854775807.
  if (*pts != kNoPts) m.input_pts = *pts;
  const std::string_view tb = fields[3];
  const size_t slash = tb.find('/');
  std::optional<int64_t> num, den;
  // Without a slash both numbers stay empty and the check below refuses the field.
  if (slash != std::string_view::npos) {
    num = parse_i64(tb.substr(0, slash));
    den = parse_i64(tb.substr(slash + 1));
  }
  if (!num || !den)
    return fail_message(
        fmt::format("frame statistics line {} has an invalid input time base", number));
  if (*den == 0)
    return fail_message(
        fmt::format("frame statistics line {} has a zero time-base denominator", number));
  // Rebuilt from the parsed numbers, so "+1/25" and "1/25" are stored alike and compare equal
  // between frames and masks. The fraction is not reduced: "2/50" stays "2/50".
  m.input_time_base = fmt::format("{}/{}", *num, *den);
  return m;
}

// The set drops duplicates and iterates in ascending order; the unique count and
// std::set_difference rely on both.
std::set<uint64_t> planned_set(const std::vector<media::PlannedFrame>& plan) {
  std::set<uint64_t> s;
  for (const auto& f : plan) s.insert(f.source_frame_index);
  return s;
}

json::Value mappings_json(const std::vector<EncodedFrameMapping>& v) {
  json::Value a = json::Value::array();
  for (const auto& m : v) a.push_back(m.to_json());
  return a;
}

json::Value indices_json(const std::vector<uint64_t>& v) {
  json::Value a = json::Value::array();
  for (uint64_t i : v) a.push_back(json::Value(i));
  return a;
}

}  // namespace

json::Value EncodedFrameMapping::to_json() const {
  json::Value v = json::Value::object();
  v.set("outputSequence", output_sequence);
  v.set("sourceFrameIndex", source_frame_index);
  v.set("inputPts", input_pts ? json::Value(*input_pts) : json::Value(nullptr));
  v.set("inputTimeBase", input_time_base);
  return v;
}

json::Value FrameExtractionManifest::to_json() const {
  json::Value v = json::Value::object();
  v.set("version", uint32_t{1});
  v.set("plannedCount", static_cast<uint64_t>(planned.size()));
  // Falls below plannedCount when the plan names a source frame twice.
  v.set("uniquePlannedCount", static_cast<uint64_t>(planned_set(planned).size()));
  json::Value p = json::Value::array();
  for (const auto& f : planned) p.push_back(f.to_json());
  v.set("plannedFrames", std::move(p));
  v.set("emittedFrames", mappings_json(emitted_frames));
  // An absent optional leaves its key out, unlike inputPts, which is written as null. A reader can
  // so tell missing mask statistics from an empty list.
  if (emitted_masks) v.set("emittedMasks", mappings_json(*emitted_masks));
  v.set("outputFrameCount", output_frame_count);
  v.set("outputMaskCount", output_mask_count);
  if (drop_frames) v.set("dropFrames", *drop_frames);
  v.set("missingSourceIndices", indices_json(missing));
  v.set("unexpectedSourceIndices", indices_json(unexpected));
  v.set("mappingValid", mapping_valid);
  if (error) v.set("error", *error);
  return v;
}

Result<std::vector<EncodedFrameMapping>> parse_frame_stats(const stdfs::path& path,
                                                           uint64_t planned_count) {
  auto fd = fs::open(path, O_RDONLY);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    return fail_message(
        fmt::format("cannot open frame statistics: {}", io ? io->display() : fd.error().display()));
  }
  std::vector<EncodedFrameMapping> records;
  records.reserve(std::min(planned_count, kMaxReserved));
  // A plan of 10 accepts 11 records, enough for the assessment to see an excess, and fails at the
  // 12th. UINT64_MAX is kept as it is because adding one would wrap to 0 and refuse the first
  // record.
  const uint64_t record_limit = planned_count == UINT64_MAX ? UINT64_MAX : planned_count + 1;

  char buf[8192];
  std::string line;       // the current line, at most kMaxLineBytes + 2 bytes kept
  size_t line_bytes = 0;  // its real length
  uint64_t number = 0;

  // Judges the text gathered in `line`, at each newline and once more at the end of the file. It
  // does not reset `line` and `line_bytes`; the loop must do so before the next line.
  auto finish_line = [&]() -> Status {
    ++number;
    // A line longer than what was kept is over the limit whatever its ending.
    if (line_bytes > line.size())
      return fail_message(fmt::format("frame statistics line {} exceeds the size limit", number));
    std::string_view l(line);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A blank line adds no record yet counts in `number`, so messages give the true position in
    // the file while the expected sequence stays put.
    if (l.empty()) return {};
    if (l.size() > kMaxLineBytes)
      return fail_message(fmt::format("frame statistics line {} exceeds the size limit", number));
    if (records.size() >= record_limit)
      return fail_message("frame statistics contain more records than the extraction plan");
    if (!utf8::valid(l))
      return fail_message(fmt::format("frame statistics line {} is not UTF-8", number));
    // The number of records so far is the one sequence accepted: the first must be 0, and a
    // repeated or skipped value ends the reading.
    TZ_TRY(m, parse_record(l, number, records.size()));
    records.push_back(std::move(m));
    return {};
  };

  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_message(
          fmt::format("cannot read frame statistics: {}", IoError::from_errno(errno).display()));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // One read can hold many lines, and a line can straddle two reads: `line` and `line_bytes`
    // carry the unfinished part into the next chunk.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      line_bytes += part.size();
      // Keep one byte past the limit plus a possible "\r": enough to judge the length.
      const size_t room = kMaxLineBytes + 2 > line.size() ? kMaxLineBytes + 2 - line.size() : 0;
      line.append(part.substr(0, std::min(room, part.size())));
      if (nl == std::string_view::npos) break;
      TZ_CHECK(finish_line());
      line.clear();
      line_bytes = 0;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline. After a final newline `line_bytes` is 0 and nothing is
  // judged twice.
  if (line_bytes > 0) TZ_CHECK(finish_line());
  return records;
}

// The job holds its own copy of the path, so it does not lean on the caller's reference while it
// runs.
Result<std::vector<EncodedFrameMapping>> read_frame_stats(const stdfs::path& path,
                                                          uint64_t planned_count) {
  // Straight on the pool: the statistics read no pipeline configuration.
  return pool::await_job(
      "frame-statistics", [p = path, planned_count] { return parse_frame_stats(p, planned_count); },
      [](const std::string& why) {
        return fail_message("FFmpeg frame statistics task failed: " + why);
      });
}

void cleanup_frame_stats(const stdfs::path& frame_stats,
                         const std::optional<stdfs::path>& mask_stats) {
  ::unlink(frame_stats.c_str());
  if (mask_stats) ::unlink(mask_stats->c_str());
}

// Each flag is worked out independently, even when an earlier one is already false, so the summary
// can show every reason for a refusal at once.
FrameMappingAssessment assess_frame_mapping(
    const std::vector<media::PlannedFrame>& plan, const std::vector<EncodedFrameMapping>& frames,
    const std::optional<std::vector<EncodedFrameMapping>>& masks, uint64_t frame_images,
    uint64_t mask_images, bool alpha) {
  FrameMappingAssessment a;
  const std::set<uint64_t> planned = planned_set(plan);
  std::set<uint64_t> emitted;
  for (const auto& f : frames) emitted.insert(f.source_frame_index);
  a.sequence_valid = true;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].output_sequence != i) a.sequence_valid = false;
  // The set merges repeats: source frames 4, 5, 5 give three records but two entries, hence not
  // unique.
  a.emitted_unique = frames.size() == emitted.size();
  if (!alpha) {
    // Without alpha, mask statistics must be absent altogether; even an empty list makes the
    // mapping invalid.
    a.alpha_mapping_valid = !masks.has_value();
  } else {
    // Compares whole records in order, so a mask must agree with its frame in sequence, source
    // index, PTS and time base.
    a.alpha_mapping_valid = masks.has_value() && *masks == frames;
  }
  // std::set_difference needs sorted ranges, which the sets provide, and its output is therefore
  // ascending. Planned {2, 5, 9} against emitted {2, 6, 9} gives missing 5 and unexpected 6.
  std::set_difference(planned.begin(), planned.end(), emitted.begin(), emitted.end(),
                      std::back_inserter(a.missing));
  std::set_difference(emitted.begin(), emitted.end(), planned.begin(), planned.end(),
                      std::back_inserter(a.unexpected));
  const uint64_t n = plan.size();
  // `n` counts the plan with its duplicates, so a plan that repeats a frame can never be valid:
  // for {3, 3}, one record is too few and two records of frame 3 are not unique.
  a.valid = a.alpha_mapping_valid && a.emitted_unique && a.sequence_valid && a.missing.empty() &&
            a.unexpected.empty() && frame_images == n && frames.size() == n &&
            (!alpha || mask_images == n);
  return a;
}

// Gives the plan size with and without duplicates, and "unknown" when no drop count was supplied,
// which is not the same as 0.
std::string frame_mapping_summary(const std::vector<media::PlannedFrame>& plan,
                                  const std::vector<EncodedFrameMapping>& frames,
                                  uint64_t frame_images, uint64_t mask_images,
                                  std::optional<uint64_t> drop_frames,
                                  const FrameMappingAssessment& a) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format(
      "FFmpeg exact frame mapping: planned={}, unique={}, emitted={}, images={}, masks={}, "
      "drop_frames={}, sequence_valid={}, emitted_unique={}, alpha_mapping_valid={}, missing={}, "
      "unexpected={}",
      plan.size(), planned_set(plan).size(), frames.size(), frame_images, mask_images,
      drop_frames ? std::to_string(*drop_frames) : std::string("unknown"), flag(a.sequence_valid),
      flag(a.emitted_unique), flag(a.alpha_mapping_valid), compact_index_ranges(a.missing),
      compact_index_ranges(a.unexpected));
}

Status write_frame_manifest(const stdfs::path& path, const FrameExtractionManifest& manifest,
                            mode_t mode) {
  const std::string text = manifest.to_json().pretty();
  auto fd = fs::create_exclusive(path, 0600);
  // Returns before any unlink: on failure here the name may belong to a file that was already
  // there, which must survive.
  if (!fd) return fs::fail_at(path, fd.error());
  // fchmod sets the mode exactly, whereas a mode given at creation is narrowed by the umask. Until
  // then the file is open to its owner alone.
  Status written = ::fchmod(fd->get(), mode) == 0 ? Status{} : fail_errno(errno);
  if (written) written = fs::write_all(fd->get(), text);
  // The result of closing counts too, since some file systems report a failed write only then. Any
  // failure from here back removes the new file, so no partial manifest stays.
  if (written) written = fd->close();
  if (!written) {
    ::unlink(path.c_str());
    return fs::fail_at(path, written.error());
  }
  return {};
}

void persist_failed_frame_manifest(const stdfs::path& path, const stdfs::path& staged,
                                   const FrameExtractionManifest& manifest, mode_t mode) {
  // Nothing to tidy on this path: the writer has removed its own partial file, or never created
  // one.
  if (!write_frame_manifest(staged, manifest, mode)) return;
  // The rename either publishes the complete file or leaves `path` untouched; when it fails, the
  // staged file goes.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    ::unlink(staged.c_str());
}

void append_frame_mapping_log(std::string_view text, const std::optional<stdfs::path>& log_path) {
  if (!log_path) return;
  // O_APPEND puts the text at the current end of the log even if another process is writing to it.
  // The 0666 applies only to a log created here, less the umask.
  auto fd = fs::open(*log_path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!fd) return;
  (void)fs::write_all(fd->get(), fmt::format("\n[Quintavor] {}\n", text));
}

}  // namespace tz::engines
