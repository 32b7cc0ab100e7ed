// Log paging cost against log size: one page of a registered log of 1 MB, 100 MB and 1 GB (real
// text, in a temporary folder removed at exit), read as a first page (the tail) and as a
// continuation page from the middle of the file. A page reads only its window, so its time must
// not grow with the log. Then the first page as a whole process (`log_paging_bench --page FILE`:
// register the log, read one page, print it) against `tail -n 100 FILE`, interleaved, and the
// program's start alone (`--start-only`) against the same peer.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tasks/logs/cursor.h"
#include "tasks/logs/paging.h"
#include "tasks/logs/registered_log.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tz::tasks;

constexpr const char* kTask = "00000001-0000-4000-8000-000000000000";
constexpr const char* kRun = "00001001-0000-4000-8000-000000000000";

stdfs::path make_log(const stdfs::path& logs, uint64_t bytes) {
  const stdfs::path p = logs / ("engine-" + std::to_string(bytes >> 20) + "mb.log");
  std::ofstream f(p, std::ios::binary);
  std::string block;
  for (uint64_t i = 0; block.size() < (1u << 20); ++i)
    block += "frame " + std::to_string(i) + " | features 4096 | matches " +
             std::to_string((i * 7919) % 100000) + " | ok\n";
  block.resize(block.rfind('\n') + 1);
  for (uint64_t written = 0; written < bytes; written += block.size())
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  return p;
}

TaskRecord record_for(const logs::RegisteredLog& log) {
  TaskRecord r;
  r.task_id = kTask;
  r.input_path = "/captures/walk.mp4";
  r.projects_root = "/home/user/Projects";
  r.task_kind = "generation";
  r.status = TaskStatus::Completed;
  TaskRun run;
  run.run_id = kRun;
  run.kind = "start";
  run.logs[log.source] = log.to_json();
  r.runs.push_back(std::move(run));
  r.run_id = kRun;
  return r;
}

int page_once(const char* file) {
  const stdfs::path p = stdfs::canonical(file);
  auto log = logs::register_log(p.parent_path(), p, 0);
  if (!log) return 1;
  logs::LogRequest request;
  request.task_id = kTask;
  auto page = logs::read(record_for(*log), request);
  if (!page || page->entries.empty()) return 1;
  std::fwrite(page->entries[0].text.data(), 1, page->entries[0].text.size(), stdout);
  return 0;
}

// Median microseconds of `rounds` calls of fn.
template <class Fn>
double median_us(int rounds, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return tz::bench::median(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--page") == 0) return page_once(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--start-only") == 0) return 0;
  const stdfs::path project = tz::bench::temp_dir() / "project";
  const stdfs::path logs_dir = project / "logs";
  stdfs::create_directories(logs_dir);
  std::string biggest;
  for (uint64_t mb : {1ull, 100ull, 1024ull}) {
    const stdfs::path file = make_log(logs_dir, mb << 20);
    biggest = file.string();
    auto log = logs::register_log(logs_dir, file, 0);
    if (!log) return 1;
    const TaskRecord record = record_for(*log);
    logs::LogRequest first;
    first.task_id = kTask;
    const double tail_us = median_us(50, [&] {
      if (!logs::read(record, first)) std::exit(1);
    });
    // A continuation cursor from the middle of the file, on a line start.
    const uint64_t size = stdfs::file_size(file);
    auto fd = logs::secure_open(log->root, log->path);
    uint64_t middle = size / 2;
    auto probe = logs::read_exact_at(fd->get(), middle, 4096);
    middle += probe->find('\n') + 1;
    logs::Cursor c;
    c.task_id = kTask;
    c.run_id = kRun;
    c.sources = {log->source};
    c.all_sources = true;
    c.files[log->source] =
        logs::Position{log->file_id, middle, *logs::anchor(fd->get(), middle), false, false};
    logs::LogRequest forward;
    forward.task_id = kTask;
    forward.cursor = *logs::encode(c);
    const double forward_us = median_us(50, [&] {
      auto page = logs::read(record, forward);
      if (!page || page->entries.empty()) std::exit(1);
    });
    std::printf("%5llu MB log: first page %.0f us, continuation page %.0f us (medians of 50)\n",
                static_cast<unsigned long long>(mb), tail_us, forward_us);
    if (mb != 1024) stdfs::remove(file);
  }
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  tz::bench::compare_processes("1 GB log, first page (100 lines)", {self, "--page", biggest},
                               "tail -n 100", {"/usr/bin/tail", "-n", "100", biggest}, 21);
  // How much of that is the start of this program (its libraries and static set-up) alone.
  tz::bench::compare_processes("program start alone", {self, "--start-only"}, "tail -n 100",
                               {"/usr/bin/tail", "-n", "100", biggest}, 21);
  return 0;
}
