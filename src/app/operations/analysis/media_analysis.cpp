/*
 * Analyses a video file or a folder of images and remembers recent results in a process-wide cache
 * keyed by the source's identity. analyze_media opens the source, derives the identity from what
 * it opened, and then, under the cache's lock, returns the stored analysis or makes and stores a
 * new one. input_analysis_for_plan uses an analysis supplied by the caller only to find the stored
 * one. analyze_input wraps analyze_media and leaves a diagnostic log when something other than a
 * folder fails.
 */
#include "app/operations/analysis/media_analysis.h"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/files/input_access.h"
#include "core/files/user_dirs.h"
#include "core/process/process.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "engines/ffmpeg/probe.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"
#include "presets/await_blocking.h"

namespace tz::app::operations::analysis {

namespace stdfs = std::filesystem;

namespace {

constexpr auto kInputType =
    json::text_codec(&project::to_json_string, &project::project_input_type_from_json);

constexpr json::Rule<json::Presence::Optional, true, true> kTrailingNullable{};

// One record serves both kinds of source: `video` and `imageSequence` may each be null, and
// `inputType` tells which of them is expected to be set.
constexpr auto kInputAnalysis = json::record<InputAnalysis>(
    "InputAnalysis", json::array_form,
    json::field("inputType", &InputAnalysis::inputType, json::required, kInputType),
    json::field("video", &InputAnalysis::video, json::nullable),
    json::field("imageSequence", &InputAnalysis::imageSequence, json::nullable),
    json::field("projectionDetection", &InputAnalysis::projectionDetection, json::required),
    json::field("resolvedPath", &InputAnalysis::resolvedPath, kTrailingNullable));

constexpr auto kVideoAnalysis = json::record<VideoAnalysis>(
    "VideoAnalysis", json::array_form, json::field("video", &VideoAnalysis::video, json::required),
    json::field("projectionDetection", &VideoAnalysis::projectionDetection, json::required));

// The last analyses, oldest first. The lock is held across a whole fresh analysis, so analyses
// run one at a time and a second request for the same source waits and then hits.
struct Cache {
  std::mutex mutex;
  std::deque<std::pair<std::string, InputAnalysis>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Counts the analyses begun after a cache miss, failed ones included.
std::atomic<uint64_t> fresh_count{0};

// The caller must hold the lock, and must copy the result before letting go: the pointer leads
// into the deque, where a later eviction or reset would destroy the entry.
const InputAnalysis* find_locked(const Cache& c, const std::string& identity) {
  for (const auto& [key, analysis] : c.entries)
    if (key == identity) return &analysis;
  return nullptr;
}

// Any stat failure gives false, here and in is_file, so a missing path is neither a folder nor a
// file. Links are followed.
bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The source opened once: a folder of images or a video file, and its identity as opened.
struct OpenedSource {
  std::optional<fs::OpenedFolder> folder;
  std::optional<fs::OpenedInput> video;
  std::string identity;
};

Result<OpenedSource> open_source(const stdfs::path& path) {
  // A ServiceError has a code and a message, which are joined into one text so that the code
  // survives in this function's kind of error.
  auto refused = [](const ServiceError& e) { return fail_message(e.code + ": " + e.message); };
  OpenedSource s;
  // Whatever is not a folder goes down the video branch, a missing path included; it is then up to
  // fs::open_input to refuse it.
  if (is_dir(path)) {
    auto folder = fs::open_input_folder(path, std::nullopt);
    if (!folder) return refused(folder.error());
    TZ_TRY(listed, media::list_folder_images(*folder));
    TZ_TRY(identity, media::image_projection::identity_of(folder->canonical(), listed));
    // Moved only now, because the listing and the identity above still read from `folder`.
    s.folder.emplace(std::move(*folder));
    s.identity = std::move(identity);
  } else {
    auto video = fs::open_input(path, std::nullopt);
    if (!video) return refused(video.error());
    TZ_TRY(identity, media::panorama::identity_of(video->canonical(), video->identity()));
    s.video.emplace(std::move(*video));
    s.identity = std::move(identity);
  }
  return s;
}

Result<InputAnalysis> analyze_folder(const fs::OpenedFolder& opened, const std::string& identity) {
  // Straight on the pool: the analysis reads no pipeline configuration.
  TZ_TRY(folder, pool::await_job(
                     "folder-analysis",
                     [&opened]() -> Result<media::ImageFolderAnalysis> {
                       // The job borrows `opened` by reference, so the folder has to stay open
                       // until the job has ended.
                       return media::analyze_opened(opened, false);
                     },
                     presets::failure_message()));
  // The analysis brings an identity of its own. If it differs from the one taken at opening, the
  // images changed in between, and the result must not be stored under the old key.
  if (folder.detection.source_identity != identity)
    return fail_message(std::string(media::kSourceChangedMessage));
  InputAnalysis a;
  a.inputType = project::ProjectInputType::Images;
  a.imageSequence = folder.info;
  a.projectionDetection = std::move(folder.detection);
  // A path's native bytes need not be valid UTF-8 while JSON text has to be, hence the lossy
  // conversion. Treat this field as text to show, not as a path sure to open the same folder.
  a.resolvedPath = utf8::lossy(opened.canonical().native());
  return a;
}

Result<InputAnalysis> analyze_video(const engines::EnginePaths& engines,
                                    const fs::OpenedInput& opened, const std::string& identity) {
  // A manager of its own: nothing outside this analysis can cancel the probe, and the probe's
  // time limit still ends a stuck FFprobe. FFprobe reads the file opened here, never the name.
  process::ProcessManager manager;
  TZ_TRY(probed, engines::probe_video_metadata(std::nullopt, engines.ffprobe,
                                               opened.descriptor_path(), manager));
  // Asks about the open descriptor, which is what the probe read, and not about whatever the path
  // names by now. A file whose identity moved during the probe is refused, since its metadata may
  // belong to neither state.
  struct stat now {};
  if (::fstat(opened.fd(), &now) != 0 || !(fs::FileIdentity::of(now) == opened.identity()))
    return fail_message(std::string(media::kSourceChangedMessage));
  InputAnalysis a;
  a.inputType = project::ProjectInputType::Video;
  // Has to come before `probed.first` is moved into `a.video` below.
  a.projectionDetection =
      media::detect_metadata(probed.second, probed.first, media::is_mp4_path(opened.canonical()));
  // Filled in by hand, as detect_metadata is not given the identity. input_analysis_for_plan later
  // compares this field with the source on disk.
  a.projectionDetection.source_identity = identity;
  a.video = std::move(probed.first);
  a.resolvedPath = utf8::lossy(opened.canonical().native());
  return a;
}

// Tests the shape of an analysis against what is at the path now. One for images needs a folder,
// an image sequence and no video; one for video needs the reverse. An analysis with both parts
// set, or neither, fits nothing.
bool fits_kind(const InputAnalysis& a, const stdfs::path& path) {
  if (a.inputType == project::ProjectInputType::Images)
    return is_dir(path) && a.imageSequence && !a.video;
  return is_file(path) && a.video && !a.imageSequence;
}

}  // namespace

TZ_JSON_RECORD(InputAnalysis, kInputAnalysis)
TZ_JSON_RECORD_READER(VideoAnalysis, kVideoAnalysis)

Result<InputAnalysis> analyze_media(const engines::EnginePaths& engines, const stdfs::path& path) {
  // The path is resolved and opened once, here; the identity and every fact come from what was
  // opened, so what the page shows (the resolved location among it) is what a start must find.
  TZ_TRY(opened, open_source(path));
  const std::string& identity = opened.identity;
  Cache& c = cache();
  // Taken after the source is opened and identified, so requests queue only for the lookup and the
  // analysis itself.
  std::lock_guard lock(c.mutex);
  if (const InputAnalysis* hit = find_locked(c, identity)) return *hit;
  ++fresh_count;
  Result<InputAnalysis> analysis = opened.folder ? analyze_folder(*opened.folder, identity)
                                                 : analyze_video(engines, *opened.video, identity);
  // Failures are not stored, so the same source is analysed again on the next request.
  if (!analysis) return analysis;
  while (c.entries.size() >= kMediaAnalysisCacheCapacity) c.entries.pop_front();
  // The loop above makes room first, dropping entries in the order they were added; a hit does not
  // renew an entry. The cache gets a copy and the caller the original.
  c.entries.emplace_back(identity, *analysis);
  return analysis;
}

// Starts no analysis. An empty result means only that nothing is remembered for this identity,
// perhaps because it was evicted. The call can block while an analysis runs, since that holds the
// same lock.
std::optional<InputAnalysis> cached_analysis(const std::string& identity) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (const InputAnalysis* hit = find_locked(c, identity)) return *hit;
  return std::nullopt;
}

// None of the supplied fields are returned. When the copy is absent, of the wrong kind, out of
// date, or no longer matched by a cache entry, the call falls back to analyze_media, which
// measures the source as it is now.
Result<InputAnalysis> input_analysis_for_plan(const std::optional<InputAnalysis>& supplied,
                                              const stdfs::path& path,
                                              const engines::EnginePaths& engines) {
  if (!supplied || !fits_kind(*supplied, path)) return analyze_media(engines, path);
  TZ_TRY(identity, media::panorama::source_identity(path));
  if (identity == supplied->projectionDetection.source_identity) {
    // The page's copy only names the analysis; the facts are the ones measured here.
    if (auto cached = cached_analysis(identity)) return *cached;
  }
  return analyze_media(engines, path);
}

Result<stdfs::path> application_log_dir() {
  auto base = fs::state_home();
  if (!base) return fail_message("no state folder ($XDG_STATE_HOME or $HOME) is set");
  return *base / "Korvanthium" / "logs";
}

// Keeps the original failure in each outcome and only wraps it in a line that tells where the log
// is or why it could not be saved. Trouble with the log therefore does not hide why the video was
// refused.
Error video_preflight_diagnostics(const engines::EnginePaths& engines, const stdfs::path& input,
                                  Error failure) {
  // An error's own text, without the display's prefix: the I/O error's, else the message.
  const auto text_of = [](const Error& e) {
    const IoError* io = e.io_error();
    return io ? io->display() : e.text() ? *e.text() : e.display();
  };
  auto dir = application_log_dir();
  if (!dir)
    return Error::context(
        "Could not save diagnostic log: Cannot resolve diagnostic log directory: " +
            text_of(dir.error()),
        std::move(failure));
  // The fixed name means that each new failure replaces the previous log, so logs do not pile up.
  const stdfs::path log = *dir / "ffprobe-probe-latest.log";
  // Must be built before `failure` is moved into the returned error.
  const std::string text = fmt::format("executable: {}\ninput: {}\n{}\n", engines.ffprobe.string(),
                                       input.string(), failure.display());
  std::error_code ec;
  // With an error code passed in, nothing is thrown, and a folder that already exists is no error.
  stdfs::create_directories(*dir, ec);
  if (ec)
    return Error::context(
        "Could not save diagnostic log: " + IoError::from_errno(ec.value()).display(),
        std::move(failure));
  if (auto written = fs::write_file_atomic(log, text); !written)
    return Error::context("Could not save diagnostic log: " + text_of(written.error()),
                          std::move(failure));
  return Error::context("Diagnostic log: " + log.string(), std::move(failure));
}

Result<InputAnalysis> analyze_input(const engines::EnginePaths& engines, const stdfs::path& path) {
  auto analysis = analyze_media(engines, path);
  // A folder's failure goes back as it is, since the log describes an FFprobe run. The path is
  // looked at again here, so one that is missing counts as no folder and does get a log.
  if (analysis || is_dir(path)) return analysis;
  return fail(video_preflight_diagnostics(engines, path, std::move(analysis).error()));
}

// Empties the cache but leaves the count of fresh analyses as it is. It waits for a running
// analysis, whose entry is then cleared with the rest.
void reset_media_analysis_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

uint64_t fresh_media_analyses() {
  return fresh_count.load();
}

}  // namespace tz::app::operations::analysis
