/*
 * Keeps a log file of a run's pipeline events, written by a background task so that the code
 * reporting events does not wait for the disk. Events are turned into lines and queued within a
 * byte limit; the writer creates the file, puts the header first, drains the queue and ends with a
 * footer. Lines may be queued before the writer is bound. Closing the channel is what ends the
 * writer, and the closer waits a limited time for it. A lost line or a failure clears a shared
 * flag, which the footer and the registered log carry.
 */
#include "tasks/activity/journal.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/threads/channel.h"
#include "core/threads/pool.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

namespace {

constexpr auto kRunHeader = json::record<RunHeader>(
    "RunHeader", json::array_form, json::field("activityVersion", &RunHeader::activityVersion),
    json::field("taskId", &RunHeader::taskId, json::required, json::uuid_codec),
    json::field("runId", &RunHeader::runId, json::required, json::uuid_codec),
    json::field("projectId", &RunHeader::projectId, json::nullable, json::uuid_codec),
    json::field("startedAt", &RunHeader::startedAt, json::required, json::datetime_codec));

constexpr auto kRunFooter = json::record<RunFooter>(
    "RunFooter", json::array_form, json::field("activityClosed", &RunFooter::activityClosed),
    json::field("runId", &RunFooter::runId, json::required, json::uuid_codec),
    json::field("complete", &RunFooter::complete));

// Used when the logs directory is a symbolic link or resolves to somewhere outside the project.
Error permission_denied() {
  return Error::io_errno(EACCES);
}

}  // namespace

TZ_JSON_RECORD(RunHeader, kRunHeader)
TZ_JSON_RECORD(RunFooter, kRunFooter)

Result<RunHeader> RunHeader::from_line(std::string_view line) {
  return json::from_text<RunHeader>(line);
}
Result<RunFooter> RunFooter::from_line(std::string_view line) {
  return json::from_text<RunFooter>(line);
}

std::string journal_file_name(std::string_view run_id) {
  return "activity-" + std::string(run_id) + ".log";
}

// State held jointly by the journal and its writer task; the shared pointer keeps it alive until
// both are done.
struct Journal::Shared {
  Channel<std::string> channel{kChannelCapacity};
  // Bytes reserved for queued lines, newline included. push adds them before sending and the
  // writer subtracts them after receiving.
  std::atomic<uint64_t> queued_bytes{0};
  // Goes from true to false and never back, so one lost line marks the whole journal.
  std::atomic<bool> complete{true};
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards the members below; never held while waiting
  // Claimed by the first bind, or by a close that comes before it; a bind after that does nothing.
  bool receiver_taken = false;
  bool writer_ended = false;
  std::optional<logs::RegisteredLog> log;
  std::optional<std::promise<void>> close_ack;

  // Called once when the writer stops, whichever way: releases a waiting closer.
  void writer_done() {
    // close looks at writer_ended and sets up close_ack under this same mutex, so it either sees
    // the writer as ended or gets its signal.
    std::lock_guard lk(mu);
    writer_ended = true;
    if (close_ack) {
      close_ack->set_value();
      close_ack.reset();
    }
  }
};

Journal::Journal() : s_(std::make_shared<Shared>()) {}

bool Journal::complete() const {
  return s_->complete.load();
}

void Journal::push(const pipeline::PipelineEvent& event) const {
  // An event pushed after close is ignored without marking the journal incomplete.
  if (s_->closed.load()) return;
  if (event.kind == pipeline::EventKind::Heartbeat || event.kind == pipeline::EventKind::Runtime)
    return;
  pipeline::PipelineEvent copy = event;
  copy.runtime.reset();
  copy.acceleration.reset();
  std::string line = pipeline::to_compact(copy);
  // One byte is kept back for the newline added below.
  if (line.size() > kMaxLineBytes - 1) {
    s_->complete = false;
    return;
  }
  line.push_back('\n');
  const uint64_t size = line.size();
  uint64_t queued = s_->queued_bytes.load();
  do {
    // Comparing with the limit minus the size avoids an overflowing sum. When another thread
    // changes the counter first, the exchange reloads `queued` and the limit is tested again.
    if (queued > kMaxQueuedBytes - size) {
      s_->complete = false;
      return;
    }
  } while (!s_->queued_bytes.compare_exchange_weak(queued, queued + size));
  // Sending fails without waiting when the channel is full or closed, and the reservation is then
  // given back. Reserving first matters: the writer could otherwise subtract a line before it was
  // added and wrap the counter.
  if (!s_->channel.try_send(std::move(line))) {
    s_->queued_bytes -= size;
    s_->complete = false;
  }
}

void Journal::bind(stdfs::path project_folder, RunHeader header,
                   RegistrationCallback on_registered) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->receiver_taken) return;
    s_->receiver_taken = true;
  }
  // The task holds its own reference to the shared state, so it can finish after the journal
  // object is gone.
  pool::submit([s = s_, folder = std::move(project_folder), header = std::move(header),
                cb = std::move(on_registered)]() mutable {
    run_writer(std::move(s), std::move(folder), std::move(header), std::move(cb));
  });
}

std::optional<logs::RegisteredLog> Journal::snapshot() const {
  std::lock_guard lk(s_->mu);
  if (!s_->log) return std::nullopt;
  logs::RegisteredLog out = *s_->log;
  // The stored log has the flag as it was when published; a line lost since then must still show.
  if (!s_->complete.load()) out.activity_complete = false;
  return out;
}

void Journal::close() const {
  s_->closed = true;
  std::future<void> ack;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_taken) {
      // Never bound: no file exists, and the queued events are lost.
      s_->receiver_taken = true;
      s_->channel.close();
      s_->complete = false;
      return;
    }
    if (s_->writer_ended) return;
    if (!s_->close_ack) s_->close_ack.emplace();
    ack = s_->close_ack->get_future();
  }
  // Closing the channel is the close request: the writer drains the lines already queued, in
  // order, and then writes the footer.
  s_->channel.close();
  // The wait happens outside the mutex, which the writer needs in order to publish and to signal.
  // After a timeout the writer keeps running, but the journal counts as incomplete.
  if (ack.wait_for(kCloseLimit) != std::future_status::ready) s_->complete = false;
}

namespace {

// The writer's file with its 65,536-byte buffer.
class BufferedFile {
 public:
  explicit BufferedFile(fs::Fd fd) : fd_(std::move(fd)) { buf_.reserve(Journal::kMaxLineBytes); }
  Status append(std::string_view bytes) {
    // Flushing first keeps the order of the bytes: with 65,000 buffered, a line of 1,000 forces a
    // write before it is stored. A piece as large as the whole buffer then goes straight to the
    // file.
    if (buf_.size() + bytes.size() > Journal::kMaxLineBytes) TZ_CHECK(flush());
    if (bytes.size() >= Journal::kMaxLineBytes) return fs::write_all(fd_.get(), bytes);
    buf_.append(bytes);
    return {};
  }
  Status flush() {
    if (buf_.empty()) return {};
    TZ_CHECK(fs::write_all(fd_.get(), buf_));
    buf_.clear();
    return {};
  }
  int fd() const { return fd_.get(); }

 private:
  fs::Fd fd_;
  std::string buf_;
};

Result<fs::Fd> create_journal_file(const stdfs::path& project_folder, const std::string& name,
                                   stdfs::path& logs_dir) {
  std::error_code ec;
  const stdfs::path project = stdfs::canonical(project_folder, ec);
  if (ec) return fs::fail_at(project_folder, ec.value());
  const stdfs::path logs = project / "logs";
  struct stat st {};
  // lstat looks at the entry itself, so a link is refused instead of followed. A missing directory
  // is fine, as it is created next.
  if (::lstat(logs.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(permission_denied());
  } else if (errno != ENOENT) {
    return fs::fail_at(logs, errno);
  }
  TZ_CHECK(fs::make_dirs(logs));
  logs_dir = stdfs::canonical(logs, ec);
  if (ec) return fs::fail_at(logs, ec.value());
  // Resolved again after creation, because the entry may have changed since the lstat; the result
  // must lie directly in the project.
  if (logs_dir.parent_path() != project) return fail(permission_denied());
  // Exclusive creation makes a second journal with the same run id fail instead of overwriting the
  // first.
  return fs::create_exclusive(logs_dir / name, 0600);
}

}  // namespace

void Journal::run_writer(std::shared_ptr<Shared> s, stdfs::path project_folder, RunHeader header,
                         RegistrationCallback on_registered) {
  auto publish = [&](logs::RegisteredLog log) {
    {
      std::lock_guard lk(s->mu);
      s->log = log;
    }
    // Called after the mutex is released, so the callback may itself call snapshot without
    // deadlock.
    if (on_registered) on_registered(std::move(log));
  };
  auto run = [&]() -> Status {
    // The run id names the file: only the canonical UUID form may.
    if (json::parse_uuid(header.runId) != header.runId)
      return fail(Error::message("the run id is not a UUID: " + header.runId));
    stdfs::path logs_dir;
    const std::string name = journal_file_name(header.runId);
    auto fd = create_journal_file(project_folder, name, logs_dir);
    if (!fd) return std::unexpected(std::move(fd).error());
    // Written directly, not through the buffer, so the header is in the file before the log is
    // registered.
    TZ_CHECK(fs::write_all(fd->get(), header.to_json().dump() + "\n"));
    auto registered = logs::register_log(logs_dir, logs_dir / name, 0);
    if (!registered) return fail(Error::message(registered.error().display()));
    logs::RegisteredLog log = std::move(*registered);
    log.activity = true;
    log.activity_complete = s->complete.load();
    publish(log);

    BufferedFile file(std::move(*fd));
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + kFlushInterval;
    for (;;) {
      const auto now = Clock::now();
      // Checked on every turn, also after a received line, so a steady stream of events cannot put
      // off the flush.
      if (now >= next_tick) {
        TZ_CHECK(file.flush());
        while (next_tick <= now) next_tick += kFlushInterval;  // missed ticks are skipped
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
      // The remaining time is cut to whole milliseconds and may become 0; waiting at least 1 ms
      // keeps the loop from spinning.
      auto line = s->channel.recv_for(std::max(wait, std::chrono::milliseconds(1)));
      if (line) {
        s->queued_bytes -= line->size();
        TZ_CHECK(file.append(*line));
        continue;
      }
      // A timeout alone only leads to the next flush. The loop ends once the channel is closed and
      // empty, when no further line can arrive.
      if (s->channel.closed() && s->channel.size() == 0) break;
    }

    RunFooter footer{true, header.runId, s->complete.load()};
    TZ_CHECK(file.append(footer.to_json().dump() + "\n"));
    TZ_CHECK(file.flush());
    TZ_CHECK(fs::fsync_fd(file.fd()));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(Error::io_errno(errno));
    log.end = static_cast<uint64_t>(st.st_size);
    // Read again because a closer's timeout may have cleared the flag after the footer was built.
    log.activity_complete = s->complete.load();
    publish(std::move(log));
    return {};
  };
  if (auto done = run(); !done) {
    s->complete = false;
    s->channel.close();  // later pushes fail to send
    spdlog::warn("Could not retain task activity log: {}", done.error().display());
  }
  // Reached on success and failure alike, so a closer is released in both cases. On success the
  // final log is already published, so a closer that was released finds it in snapshot.
  s->writer_done();
}

}  // namespace tz::tasks
