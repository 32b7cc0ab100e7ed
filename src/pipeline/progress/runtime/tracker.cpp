/*
 * Reads console output by searching for fixed marker phrases and key=value tokens, and folds what
 * it finds into the one snapshot_. line() is the entry: it handles configuration, device, phase
 * and quality markers in turn, then hands progress lines to progress(), which measures speed
 * against the baseline_ left by the previous accepted one. set_phase() drops that baseline on a
 * change, so a speed never spans two phases. refresh() ages the figures before it copies them out,
 * and enrich_device() fills in device values once line() has learned the device name. Nothing here
 * takes a lock.
 */
#include "pipeline/progress/runtime/tracker.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/text/numbers.h"
#include "core/text/utf8.h"

namespace tz::pipeline {

namespace {

bool has(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos;
}

// A missing marker and a marker at the very end both give an empty view, which yields no tokens.
std::string_view after_first(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  return at == std::string_view::npos ? std::string_view{} : line.substr(at + marker.size());
}

// The length of the white-space character at `pos` of valid UTF-8 text, 0 when it is none.
size_t space_at(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  // ASCII is settled without decoding; the range from tab to carriage return also covers line
  // feed, vertical tab and form feed.
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  size_t next = pos;
  // decode_at moves `next` past the character, so the difference is its length in bytes: 3 for a
  // three-byte space.
  char32_t cp = utf8::decode_at(text, next);
  return utf8::is_white_space(cp) ? next - pos : 0;
}

// Calls fn(token) for every white-space separated token until fn returns true.
template <class Fn>
void each_token(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t skip = space_at(text, pos);
    if (skip) {
      pos += skip;
      continue;
    }
    size_t start = pos;
    while (pos < text.size() && !space_at(text, pos)) {
      unsigned char c = static_cast<unsigned char>(text[pos]);
      // The lead byte gives the character's length, so space_at is not asked about the middle of
      // one. This relies on valid UTF-8, which line() checks before it splits a line.
      pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (fn(text.substr(start, pos - start))) return;
  }
}

std::optional<std::string_view> first_token(std::string_view text) {
  std::optional<std::string_view> out;
  each_token(text, [&](std::string_view t) {
    out = t;
    return true;
  });
  return out;
}

// Takes an optional so that the result of field() or first_token() can be passed straight in; an
// absent token and an unreadable number both come out empty.
std::optional<uint64_t> unsigned_value(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_plain_unsigned<uint64_t>(*text);
}

std::optional<double> finite_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. It must also consume the
  // whole text, so "31.2dB" is refused rather than read as 31.2.
  std::string s(text);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  // strtod also reads hexadecimal and "infinity"; only finite decimal values count.
  for (char c : s)
    if (c == 'x' || c == 'X') return std::nullopt;
  return d;
}

// Used to filter driver descriptions: a text without a single digit, such as "unknown", is not
// stored as a version.
bool has_digit(std::string_view text) {
  for (char c : text)
    if (c >= '0' && c <= '9') return true;
  return false;
}

// UTF-8 validity with a fast path for the plain ASCII lines the trainer prints.
bool valid_text(std::string_view text) {
  // Every byte is ORed into `high`, eight at a time and then singly, so one mask test shows
  // whether any byte had its top bit set. A 20-byte line takes two words and four single bytes.
  // Only a line with such a bit pays for the full check.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0 || utf8::valid(text);
}

constexpr std::string_view kDriverKey = "device_driver_version";
constexpr std::string_view kMemoryKey = "device_total_memory_mb";

}  // namespace

std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  std::optional<std::string_view> out;
  each_token(line, [&](std::string_view t) {
    // The key is compared whole, up to the first '=', so "total" does not match "total_iters=5".
    // Later signs stay in the value: "a=b=c" gives "b=c" for "a", and "a=" gives an empty view,
    // not an absent one. The view points into `line`.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || t.substr(0, eq) != key) return false;
    out = t.substr(eq + 1);
    return true;
  });
  return out;
}

// Construction counts as the last output, so the age starts at zero and grows even if the process
// prints nothing.
RuntimeTracker::RuntimeTracker(MonoTime now) : last_output_at_(now) {
  snapshot_.updatedAt = std::chrono::system_clock::now();
}

void RuntimeTracker::set_phase(std::string_view phase) {
  // Setting the same phase again must keep the baseline, because progress() calls this for each
  // line it accepts.
  if (snapshot_.phase != phase) {
    baseline_.reset();
    snapshot_.phase = std::string(phase);
  }
}

void RuntimeTracker::set_resources(process::ProcessResources r) {
  // A sample taken for another process is dropped, so the process id has to be set before samples
  // arrive.
  if (r.process_id == snapshot_.processId) snapshot_.resources = std::move(r);
}

TrainingRuntime& RuntimeTracker::ensure_training() {
  if (!snapshot_.training) snapshot_.training.emplace();
  return *snapshot_.training;
}

std::optional<std::pair<uint64_t, uint64_t>> RuntimeTracker::line(std::string_view text,
                                                                  MonoTime at, bool is_trainer) {
  // Comes before the filter: output of any kind shows the process is alive, even if it is not read
  // further.
  last_output_at_ = at;
  if (!is_trainer || !valid_text(text)) return std::nullopt;

  const bool training_config = has(text, "Training config:");
  if (training_config || has(text, "Export config:")) {
    // Values add up over both kinds of configuration line, and a later value replaces an earlier
    // one under the same key. The callback returns false throughout so that the walk reaches the
    // last token.
    each_token(after_first(text, "config:"), [&](std::string_view t) {
      size_t eq = t.find('=');
      if (eq == std::string_view::npos) return false;
      std::string_view key = t.substr(0, eq);
      if (key != "name" && key != "directory")
        snapshot_.config[std::string(key)] = std::string(t.substr(eq + 1));
      return false;
    });
  }
  if (training_config) {
    TrainingRuntime& t = ensure_training();
    // A new training configuration replaces the old total even when it names none; the start
    // iteration then falls back to 0.
    t.total = unsigned_value(field(text, "total_iters"));
    t.startIter = unsigned_value(field(text, "start_iter")).value_or(0);
  }
  if (has(text, "GPU initialization started")) set_phase("gpuInitialization");
  if (has(text, "GPU initialization completed")) {
    auto backend = field(text, "backend");
    snapshot_.backend = backend ? std::optional<std::string>(*backend) : std::nullopt;
    std::optional<std::string> device;
    // A device name may contain spaces, so field() would cut it short. The name is taken between
    // "device=" and " type=" instead: "device=Fast GPU type=X" has them at 0 and 15, leaving 15 -
    // 0 - 7 = 8 characters, "Fast GPU". Without the closing marker no device is recorded.
    size_t d = text.find("device=");
    if (d != std::string_view::npos) {
      size_t type = text.find(" type=", d + 7);
      if (type != std::string_view::npos) device = std::string(text.substr(d + 7, type - d - 7));
    }
    // Driver version and memory belong to the device named before, so they must go when the name
    // changes.
    if (device != snapshot_.device) {
      snapshot_.config.erase(std::string(kDriverKey));
      snapshot_.config.erase(std::string(kMemoryKey));
    }
    snapshot_.device = std::move(device);
    size_t info = text.find(" driver_info=");
    if (info != std::string_view::npos) {
      // The driver text runs to the end of the line, spaces included, and is capped at 256
      // characters.
      std::string_view driver = text.substr(info + 13);
      if (has_digit(driver))
        snapshot_.config[std::string(kDriverKey)] = std::string(utf8::first_chars(driver, 256));
    }
    set_phase("loading");
  }
  // These checks are independent, not alternatives: when a line holds several markers, the last
  // match below decides the phase.
  if (has(text, "Loading dataset") || has(text, "Loading initial splats")) set_phase("loading");
  if (has(text, "Initial splat initialization started")) set_phase("splatInitialization");
  if (has(text, "Trainer preparation started")) set_phase("trainerPreparation");
  if (has(text, "Start training loop") || has(text, "First training step started"))
    set_phase("training");
  if (has(text, "Running evaluation for iteration")) set_phase("evaluation");
  if (has(text, "Export started:")) set_phase("exporting");
  // A failed export also returns to training.
  if (has(text, "Export succeeded") || has(text, "Export failed after")) set_phase("training");
  if (has(text, "LOD ") && (has(text, "Decimating") || has(text, "Computing sensitivity")))
    set_phase("lodPreparation");
  if (has(text, "Training loop completed") || has(text, "Done training!")) set_phase("finishing");

  if (has(text, "Refine iter ")) {
    TrainingRuntime& t = ensure_training();
    std::string_view rest = after_first(text, "Refine iter ");
    // The count is the first token after the first comma: "Refine iter 500, 120000 splats" gives
    // 120000. If that token is not a number, the old count is cleared.
    size_t comma = rest.find(',');
    t.splatCount = comma == std::string_view::npos
                       ? std::nullopt
                       : unsigned_value(first_token(rest.substr(comma + 1)));
  }
  if (has(text, "Initial splats initialized in")) {
    // Searching from the end skips any earlier colon in the line.
    size_t colon = text.rfind(": ");
    if (colon != std::string_view::npos)
      ensure_training().splatCount = unsigned_value(first_token(text.substr(colon + 2)));
  }
  size_t psnr_at = text.find("PSNR ");
  if (psnr_at != std::string_view::npos) {
    std::string_view rest = text.substr(psnr_at + 5);
    // Both figures must be present for either to be taken: "PSNR 27.5, ssim 0.91" sets 27.5 and
    // 0.91. One that does not parse becomes empty.
    size_t ssim_at = rest.find(", ssim ");
    if (ssim_at != std::string_view::npos) {
      TrainingRuntime& t = ensure_training();
      t.psnr = finite_value(utf8::trim(rest.substr(0, ssim_at)));
      t.ssim = finite_value(utf8::trim(rest.substr(ssim_at + 7)));
    }
  }
  if (has(text, "Training progress:")) return progress(text, at);
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> RuntimeTracker::progress(std::string_view text,
                                                                      MonoTime at) {
  // The three fields in one pass over the tokens; the first token of each key counts.
  std::optional<std::string_view> it_text, total_text, lod_text;
  each_token(text, [&](std::string_view t) {
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = t.substr(0, eq);
    std::optional<std::string_view>* slot = key == "iteration" ? &it_text
                                            : key == "total"   ? &total_text
                                            : key == "lod"     ? &lod_text
                                                               : nullptr;
    if (slot && !*slot) *slot = t.substr(eq + 1);
    return false;
  });
  auto iteration = unsigned_value(it_text);
  auto total = unsigned_value(total_text);
  auto lod = unsigned_value(lod_text);
  // A line failing these checks changes neither phase nor figures. An iteration equal to the total
  // is accepted.
  if (!iteration || !total || !lod || *total == 0 || *total < *iteration) return std::nullopt;
  // Must be read before set_phase() overwrites it.
  const bool was_training = snapshot_.phase == "training";
  set_phase("training");
  TrainingRuntime& t = ensure_training();
  // Iterations may not run backwards; such a line leaves the figures and the baseline as they
  // were.
  if (t.iteration && *iteration < *t.iteration) return std::nullopt;
  t.iteration = iteration;
  t.total = total;
  t.lod = static_cast<uint32_t>(*lod);
  // Cleared first, so a line that allows no measurement shows no speed instead of an outdated one.
  t.stepsPerSecond.reset();
  t.remainingSeconds.reset();
  if (was_training && baseline_ && *iteration > baseline_->iteration && t.lod == baseline_->lod) {
    double elapsed =
        at > baseline_->at ? std::chrono::duration<double>(at - baseline_->at).count() : 0.0;
    // Gaps over ten seconds are not measured. Going from iteration 1000 to 1050 in 2 s gives 25
    // steps per second; with a total of 2000, the remaining 950 steps take 38 s.
    if (elapsed > 0 && elapsed <= 10.0) {
      double speed = static_cast<double>(*iteration - baseline_->iteration) / elapsed;
      t.stepsPerSecond = speed;
      t.remainingSeconds = static_cast<double>(*total - *iteration) / speed;
    }
  }
  // Moves on with every accepted line, measured or not, so the speed covers only the latest
  // interval.
  baseline_ = Baseline{at, *iteration, t.lod};
  return std::pair{*iteration, *total};
}

RuntimeSnapshot RuntimeTracker::refresh(MonoTime now) {
  snapshot_.updatedAt = std::chrono::system_clock::now();
  // The comparison keeps a `now` before the last output from turning into a huge unsigned age.
  snapshot_.lastOutputAgeMs =
      now > last_output_at_
          ? static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_output_at_)
                    .count())
          : 0;
  // Clears the kept state as well as the copy, so the two figures return only with a newly
  // measured progress line. An age of exactly 10000 ms still keeps them.
  if (snapshot_.training && (snapshot_.phase != "training" || snapshot_.lastOutputAgeMs > 10000)) {
    snapshot_.training->stepsPerSecond.reset();
    snapshot_.training->remainingSeconds.reset();
  }
  return snapshot_;
}

void RuntimeTracker::enrich_device(const engines::ColmapAccelerationStatus& status) {
  if (!status.device || status.detectedNvidiaDeviceCount != 1 || !snapshot_.device ||
      !utf8::ascii_equal_ignoring_case(status.device->name, *snapshot_.device))
    return;
  // Memory is overwritten whenever a nonzero value is known, while the driver version only fills a
  // gap: what the trainer printed itself takes precedence.
  if (status.device->totalMemoryMb && *status.device->totalMemoryMb != 0)
    snapshot_.config[std::string(kMemoryKey)] = std::to_string(*status.device->totalMemoryMb);
  if (has_digit(status.device->driverVersion) &&
      !snapshot_.config.contains(std::string(kDriverKey)))
    snapshot_.config[std::string(kDriverKey)] = status.device->driverVersion;
}

}  // namespace tz::pipeline
