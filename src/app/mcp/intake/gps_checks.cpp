#include "app/mcp/intake/gps_checks.h"

#include <atomic>
#include <map>
#include <optional>

#include "core/files/input_access.h"
#include "media/images/image_sequence.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/access/invocation_access.h"
#include "presets/await_blocking.h"
#include "sfm/gps/gps_fix.h"

namespace tz::app::mcp::intake {

namespace {

namespace stdfs = std::filesystem;
using json::Value;

// As many photos as the quick GPS test samples.
constexpr size_t kSampled = 16;
// The process keeps the verdicts of at most this many folders; a new one beyond them starts the
// map afresh.
constexpr size_t kKeptVerdicts = 64;

enum class State { Pending, Yes, No, Unavailable };

// The verdicts of every handler of the process; the lock is held for map operations only.
struct Verdicts {
  std::mutex lock;
  std::map<std::string, State> checks;
};
Verdicts& verdicts() {
  static Verdicts* v = new Verdicts;  // never destroyed: checks may end during exit
  return *v;
}

Value gps_value(bool detected, std::string_view status) {
  Value v = Value::object();
  v.set("detected", detected);
  v.set("status", status);
  return v;
}

}  // namespace

std::shared_ptr<GpsChecks> new_gps_checks() {
  return std::make_shared<GpsChecks>();
}

GpsChecks::~GpsChecks() {
  std::vector<Running> running;
  {
    std::lock_guard lock(threads_lock_);
    running.swap(running_);
  }
  for (auto& r : running) r.thread.request_stop();
  running.clear();  // joins
}

void GpsChecks::reap_locked() {
  std::erase_if(running_, [](const Running& r) { return r.done->load(); });
}

Value GpsChecks::summary(const std::vector<stdfs::path>& roots, const stdfs::path& folder,
                         const std::string& identity) {
  {
    Verdicts& v = verdicts();
    std::lock_guard lock(v.lock);
    auto it = v.checks.find(identity);
    if (it != v.checks.end()) {
      switch (it->second) {
        case State::Pending:
          return gps_value(false, "pending");
        case State::Yes:
          return gps_value(true, "checked");
        case State::No:
          return gps_value(false, "checked");
        case State::Unavailable:
          return gps_value(false, "unavailable");
      }
    }
    if (v.checks.size() >= kKeptVerdicts) v.checks.clear();
    v.checks[identity] = State::Pending;
  }
  std::lock_guard lock(threads_lock_);
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back(
      Running{std::jthread([this, roots, folder, identity, done](const std::stop_token& stop) {
                check(stop, roots, folder, identity);
                done->store(true);
              }),
              done});
  return gps_value(false, "pending");
}

namespace {

// The scan of one folder: Yes or No when every step answered and the folder is still the one
// with this identity, Unavailable otherwise; none when the check was stopped.
std::optional<State> scan(const std::stop_token& stop, const std::vector<stdfs::path>& roots,
                          const stdfs::path& folder, const std::string& identity) {
  std::optional<State> verdict = State::Unavailable;
  const pipeline::InvocationAccess access(roots);
  auto images = access.authorize_image_directory(folder)
                    ? media::list_images(folder)
                    : Result<std::vector<stdfs::path>>(std::vector<stdfs::path>());
  if (images && !images->empty()) {
    // Only the sampled photos are opened, each once, as listed and without following a link;
    // the test then reads those open files through their descriptors.
    std::vector<fs::OpenedInput> opened;
    bool complete = true;
    for (size_t k : sfm::gps::sample_indices(images->size(), std::min(images->size(), kSampled))) {
      if (stop.stop_requested()) break;
      // As listed, under the authorised folder: a link at a photo's name is refused.
      auto file = fs::open_exact((*images)[k]);
      if (!file) {
        complete = false;
        break;
      }
      opened.push_back(std::move(*file));
    }
    std::vector<stdfs::path> readable;
    for (const auto& f : opened) readable.push_back(f.descriptor_path());
    if (complete && !stop.stop_requested()) {
      const bool found = sfm::gps::detect(readable);
      auto now = media::panorama::source_identity(folder);
      if (now && *now == identity) verdict = found ? State::Yes : State::No;
    }
  }
  // A check stopped as its handler goes gives no verdict.
  if (stop.stop_requested()) verdict.reset();
  return verdict;
}

}  // namespace

void GpsChecks::check(const std::stop_token& stop, const std::vector<stdfs::path>& roots,
                      const stdfs::path& folder, const std::string& identity) {
  const std::optional<State> verdict = presets::await_blocking(
      kGpsCheckJob, [&] { return scan(stop, roots, folder, identity); },
      [](const std::string&) { return std::optional<State>(State::Unavailable); });
  Verdicts& v = verdicts();
  std::lock_guard lock(v.lock);
  if (verdict)
    v.checks[identity] = *verdict;
  else
    v.checks.erase(identity);
}

}  // namespace tz::app::mcp::intake
