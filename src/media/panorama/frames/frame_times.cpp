/*
 * Measures when each frame of a video is shown and puts those times into a frame plan.
 * actual_frame_plan runs the probe, collects a list line by line through parse_frame_line, and
 * hands it to apply_frame_times, which validates it before changing the plan. The other functions
 * store a list as JSON and read it back; bridge_source_frames validates what it reads again, since
 * the file may not hold what was measured. Its lookups use a frame's index as the position in the
 * list, so they need the full list, which apply_frame_times returns for plans with
 * bridge_source_frames set.
 */
#include "media/panorama/frames/frame_times.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/process/ffmpeg_input.h"
#include "core/process/process.h"
#include "core/records/record.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "media/video/probe.h"

namespace tz::media {
namespace {

// The per-frame probe decodes the whole video; a stream that decodes slower than about 280
// frames a second for a million frames, or a reader that stalls, ends here.
constexpr std::chrono::milliseconds kFrameTimeProbeLimit = std::chrono::hours(1);

// Shared by actual_frame_plan and its output callback through a shared_ptr, so it lives as long as
// either holds it. `mu` guards `list`; the flag is atomic and is read without the lock.
struct SharedTimes {
  std::mutex mu;
  std::vector<FrameTime> list;
  std::atomic<bool> limit_reached{false};
};

}  // namespace

constexpr auto kFrameTime = json::record<FrameTime>(
    "FrameTime", json::array_form, json::field("sourceFrameIndex", &FrameTime::source_frame_index),
    json::field("pts", &FrameTime::pts),
    json::field("timestampSeconds", &FrameTime::timestamp_seconds));
TZ_JSON_RECORD(FrameTime, kFrameTime)

bool valid_frame_times(const std::vector<FrameTime>& times) {
  // A list of exactly kFrameTimeLimit entries is refused too: collection stops at that length, so
  // it could be a truncated one.
  if (times.empty() || times.size() >= kFrameTimeLimit) return false;
  for (size_t i = 0; i < times.size(); ++i) {
    // Index equal to position is what lets apply_frame_times and bridge_source_frames look a frame
    // up directly.
    if (times[i].source_frame_index != i) return false;
    // Must come before the order check: every comparison with NaN is false, so a NaN would pass as
    // not decreasing. A frame without a readable time arrives here as NaN.
    if (!std::isfinite(times[i].timestamp_seconds)) return false;
    // Equal neighbours are accepted: 0, 0.04, 0.04 passes, 0, 0.04, 0.03 does not.
    if (i > 0 && times[i].timestamp_seconds < times[i - 1].timestamp_seconds) return false;
  }
  return true;
}

// Splits at '|' and then at the first '=':
// "best_effort_timestamp=1024|best_effort_timestamp_time=0.08" gives pts 1024 and 0.08 seconds.
// Parts without '=' are skipped, and a repeated key keeps its last value. The map holds views into
// `line`, so it must not outlive this call.
std::optional<FrameLine> parse_frame_line(std::string_view line) {
  std::map<std::string_view, std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    std::string_view field =
        line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (auto eq = field.find('='); eq != std::string_view::npos)
      fields[field.substr(0, eq)] = field.substr(eq + 1);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  auto pts_it = fields.find("best_effort_timestamp");
  auto time_it = fields.find("best_effort_timestamp_time");
  if (fields.empty() || (pts_it == fields.end() && time_it == fields.end())) return std::nullopt;
  FrameLine out;
  // An unreadable pts such as "N/A" becomes 0 and is tolerated, whereas an unreadable time becomes
  // NaN, which later makes valid_frame_times refuse the whole list.
  if (pts_it != fields.end()) out.pts = parse_plain_signed<int64_t>(pts_it->second).value_or(0);
  out.timestamp_seconds = std::nan("");
  if (time_it != fields.end())
    if (auto t = parse_decimal(time_it->second)) out.timestamp_seconds = *t;
  return out;
}

Result<std::vector<FrameTime>> actual_frame_plan(const std::filesystem::path& ffprobe,
                                                 const std::filesystem::path& video,
                                                 FramePlan& plan,
                                                 const process::ProcessManager& manager) {
  auto shared = std::make_shared<SharedTimes>();
  // A short output tail is enough, as the frames are gathered in the callback and not from the
  // retained output.
  process::ProcessManager probe = manager.with_output_tail_limit(4096);
  // The probe's own token: reaching the frame limit stops this run alone.
  CancellationToken stop = probe.child_token();
  process::ProcessSpec spec;
  spec.program = ffprobe;
  spec.args = {"-v",
               "error",
               "-select_streams",
               "v:0",
               "-show_frames",
               "-show_entries",
               "frame=best_effort_timestamp,best_effort_timestamp_time",
               "-of",
               "compact=p=0:nk=0"};
  ffmpeg_input::append_ffprobe_input(spec.args, video);
  ffmpeg_input::pass_input(spec, video);
  spec.timeout = kFrameTimeProbeLimit;
  spec.cancel = stop;
  // Captures by value, so the callback keeps its own hold on the list and the token. Updates other
  // than output, and lines that describe no frame, are passed over.
  spec.on_update = [shared, stop](const process::ProcessUpdate& u) {
    const auto* out = std::get_if<process::ProcessUpdate::Output>(&u.event);
    if (!out) return;
    auto line = parse_frame_line(utf8::trim(out->line));
    if (!line) return;
    std::lock_guard lock(shared->mu);
    if (shared->list.size() < kFrameTimeLimit) {
      // The index is the length before the insertion, which numbers the frames 0, 1, 2, ... in
      // output order.
      shared->list.push_back(FrameTime{shared->list.size(), line->pts, line->timestamp_seconds});
    } else if (!shared->limit_reached.exchange(true)) {
      // Reached by the first frame beyond the limit; the exchange makes later lines skip a
      // repeated cancel.
      stop.cancel();
    }
  };
  auto run = probe.run_with_environment(std::move(spec), {});
  bool stopped_at_limit = shared->limit_reached.load();
  if (!run) {
    // The timeout is tested first so that its message names the limit in seconds.
    if (process::is_deadline_exceeded(run.error()))
      return fail(Error::context(
          fmt::format("frame_time_probe_limit_s={}", kFrameTimeProbeLimit.count() / 1000),
          std::move(run).error()));
    // A stop at the limit also shows up as a failed run. It counts as unusable times unless the
    // caller's root token was cancelled, in which case the run's own error is passed on.
    if (stopped_at_limit && !manager.root_token().cancelled())
      return fail_message(std::string(kFrameTimesUnusable));
    return std::unexpected(std::move(run).error());
  }
  // The probe may still end normally after the stop was requested; the list is cut short all the
  // same.
  if (stopped_at_limit) return fail_message(std::string(kFrameTimesUnusable));
  if (!run->success) return fail_message(run->failure_detail());
  std::lock_guard lock(shared->mu);
  return apply_frame_times(plan, shared->list);
}

Result<std::vector<FrameTime>> apply_frame_times(FramePlan& plan,
                                                 const std::vector<FrameTime>& times) {
  if (!valid_frame_times(times)) return fail_message(std::string(kFrameTimesUnusable));
  const uint64_t n = times.size();
  // Without a selection, c frames are spread evenly: an estimate of 3 over n = 10 gives frames 0,
  // 3 and 6. An estimate of 0 still selects frame 0, and one above n selects each frame once. With
  // n below a million, k * n cannot overflow.
  if (plan.selected_frames.empty()) {
    uint64_t c = std::max<uint64_t>(1, std::min(plan.estimated_frames, n));
    for (uint64_t k = 0; k < c; ++k) plan.selected_frames.push_back(PlannedFrame{k * n / c, 0});
  }
  for (auto* list : {&plan.selected_frames, &plan.candidate_frames})
    for (auto& f : *list) {
      // The plan may come from an estimated frame count, so an index is checked before it is used
      // on the measured list.
      if (f.source_frame_index >= n) return fail_message(std::string(kFrameCountMismatch));
      f.timestamp_seconds = times[f.source_frame_index].timestamp_seconds;
    }
  const uint64_t S = plan.selected_frames.size();
  plan.estimated_frames = S;
  if (plan.bridge_source_frames) {
    plan.retention_ratio = static_cast<double>(S) / static_cast<double>(n);
    // The guard keeps n - S from wrapping below zero. The rescue limit is a fifth above the
    // selection but at most n: S = 100, n = 1000 gives 120, while S = 95, n = 100 gives 100.
    if (S >= 1 && S <= n) {
      plan.bridge_source_frames = n;
      plan.rescue_max_frames = S + std::min(S / 5, n - S);
    }
    return times;
  }
  // A set, so a frame both selected and candidate is listed once. Filtering `times` keeps source
  // order and original indexes; a result such as 0, 3, 6 has gaps and would not pass
  // valid_frame_times.
  std::unordered_set<uint64_t> planned;
  for (const auto& f : plan.selected_frames) planned.insert(f.source_frame_index);
  for (const auto& f : plan.candidate_frames) planned.insert(f.source_frame_index);
  std::vector<FrameTime> out;
  out.reserve(planned.size());
  for (const auto& t : times)
    if (planned.contains(t.source_frame_index)) out.push_back(t);
  return out;
}

std::string frame_times_to_json(const std::vector<FrameTime>& times) {
  json::Value list = json::Value::array();
  for (const auto& t : times) list.push_back(t.to_json());
  return list.pretty();
}

Status write_frame_times(const std::filesystem::path& folder, const std::vector<FrameTime>& times) {
  TZ_TRY(fd, fs::open(folder / kFrameTimesFile, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  TZ_CHECK(fs::write_all(fd.get(), frame_times_to_json(times)));
  // A write error may surface at close, so its status is returned.
  return fd.close();
}

// Checks the JSON form alone; the frame-time rules are left to the caller.
Result<std::vector<FrameTime>> read_frame_times(const std::filesystem::path& folder) {
  TZ_TRY(text, fs::read_file(folder / kFrameTimesFile));
  return json::from_text<std::vector<FrameTime>>(text);
}

Result<std::vector<PlannedFrame>> bridge_source_frames(const std::filesystem::path& folder,
                                                       uint64_t expected_count,
                                                       const std::vector<uint64_t>& frames) {
  TZ_TRY(times, read_frame_times(folder));
  if (!valid_frame_times(times)) return fail_message(std::string(kFrameTimesUnusable));
  // The index must cover the same number of source frames the caller planned with, or its indexes
  // would point at other frames.
  if (times.size() != expected_count)
    return fail_message("Panorama bridge source time index is inconsistent");
  std::vector<PlannedFrame> out;
  out.reserve(frames.size());
  // The result keeps the order of `frames`, duplicates included.
  for (uint64_t f : frames) {
    if (f >= times.size()) return fail_message("Panorama bridge frame index is out of range");
    out.push_back(PlannedFrame{f, times[f].timestamp_seconds});
  }
  return out;
}

}  // namespace tz::media
