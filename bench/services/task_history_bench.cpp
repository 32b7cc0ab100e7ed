// What a long task history costs one run of `korvanthium generate`: the same 30-frame job (fast
// quality, the stand-in COLMAP and trainer, real FFmpeg) on a projects root whose command-line
// registry is empty and on one holding N earlier tasks, each the record the program itself wrote
// for that job (about 99 KB, most of it its recent events) and naming a published project inside
// the root. Whole processes, the two cases interleaved round by round; the figures are the
// program's wall time and its own peak resident memory (wait4), medians, and the ratio.
//
// Usage: task_history_bench [old tasks, default 1000] [rounds, default 5]
//        task_history_bench load [old tasks] — the registry's load and one write alone, in a child
//        process: its time and peak resident memory against the file's size.
//        task_history_bench setup DIR [old tasks] — DIR/full and DIR/empty kept for timing the
//        two cases with another tool; prints the generation's command line in each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/records/json.h"
#include "tasks/records.h"
#include "tasks/registry.h"

namespace {

namespace stdfs = std::filesystem;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

struct Run {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs a program with HOME and the data folders under `home`; exits the benchmark on failure.
Run run(const std::vector<std::string>& argv, const stdfs::path& home) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);  // a child must not print what this process has buffered
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string h = home.string();
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    std::FILE* err = std::freopen((h + "/stderr.txt").c_str(), "w", stderr);
    (void)out;
    (void)err;
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "task_history_bench: %s failed (status %d); see %s/stderr.txt\n",
                 argv[0].c_str(), status, home.c_str());
    std::exit(1);
  }
  return {s, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The vocabulary tree that loop detection checks, where the locked build ships it (the tests
// make it too): the stand-in COLMAP writes it, beside its place first.
void ensure_vocab_tree() {
  const stdfs::path tree =
      kEngines + "/linux/colmap/lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin";
  if (stdfs::exists(tree)) return;
  stdfs::create_directories(tree.parent_path());
  const stdfs::path part = tree.string() + "." + std::to_string(::getpid()) + ".part";
  run({kEngines + "/linux/colmap/bin/colmap", "stand_in_vocab_tree", part.string()},
      tz::bench::temp_dir());
  stdfs::rename(part, tree);
}

// The generation, on `root`'s projects folder.
std::vector<std::string> generate(const stdfs::path& root, const stdfs::path& video) {
  return {TZ_KORVANTHIUM,
          "generate",
          "--engine-dir",
          kEngines,
          video.string(),
          "--quality",
          "fast",
          "--frame-sampling-ratio",
          "1",
          "--projects-root",
          (root / "projects").string()};
}

// A registry of `n` copies of the template record (tasks.json of a one-task registry), each
// under its own id and creation time, written as the program writes it.
void write_history(const stdfs::path& template_registry, size_t n, const stdfs::path& out) {
  auto registry = tz::tasks::Registry::parse(read_text(template_registry));
  if (!registry || registry->tasks.size() != 1) std::abort();
  tz::tasks::TaskRecord record = registry->tasks.begin()->second;
  std::ofstream file(out, std::ios::binary);
  file << "{\n  \"tasks\": {";
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
  for (size_t i = 0; i < n; ++i) {
    // Ascending ids, each a version-4 UUID.
    record.task_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i + 1, i + 1);
    record.created_at = base + std::chrono::minutes(i);
    std::string text = tz::tasks::document_tree(record.to_json()).pretty();
    std::string nested;
    nested.reserve(text.size() + text.size() / 8);
    for (char c : text) {
      nested.push_back(c);
      if (c == '\n') nested += "    ";
    }
    file << (i ? "," : "") << "\n    \"" << record.task_id << "\": " << nested;
  }
  file << (n ? "\n  }\n}" : "}\n}");
}

// A fresh root for one run: its projects folder holds the template project (the one the old
// records name) and, when `history` is given, the registry.
void prepare(const stdfs::path& root, const stdfs::path& project, const stdfs::path& name,
             const stdfs::path& history) {
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(root / "projects" / ".cli-task-records");
  stdfs::copy(project, root / "projects" / name, stdfs::copy_options::recursive);
  if (!history.empty())
    stdfs::copy_file(history, root / "projects" / ".cli-task-records" / "tasks.json");
}

// The load of a registry of `tasks` old tasks and one write of it, in a child process.
int load_only(size_t tasks) {
  const stdfs::path dir = tz::bench::temp_dir();
  const stdfs::path video = dir / "clip.mp4";
  run({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t",
       "3", "-pix_fmt", "yuv420p", video.string()},
      dir);
  const stdfs::path first = dir / "first";
  run(generate(first, video), first);
  const stdfs::path records = first / "projects" / ".cli-task-records";
  write_history(records / "tasks.json", tasks, dir / "history.json");
  stdfs::rename(dir / "history.json", records / "tasks.json");
  const double mib = static_cast<double>(stdfs::file_size(records / "tasks.json")) / 1048576.0;
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    tz::tasks::TaskService service =
        tz::tasks::TaskService::at(records).with_projects_root(first / "projects");
    if (!service.initialize() || !service.persist()) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("load and one write of %zu old tasks (%.1f MiB): %.2f s, peak %.0f MiB\n", tasks, mib,
              s, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

// Two roots under `dir` that outlive this program, for timing the two cases with another tool:
// `dir`/full with the registry of `tasks` old tasks and `dir`/empty without one, each holding the
// template project, and the command line of a generation in each (environment included).
int setup(const stdfs::path& dir, size_t tasks) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return 1;
  const stdfs::path video = dir / "clip.mp4";
  run({"/usr/bin/ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
       "-t", "3", "-pix_fmt", "yuv420p", video.string()},
      dir);
  // The template run is made in "full", so the old records name its project inside that root.
  const stdfs::path full = dir / "full", empty = dir / "empty";
  stdfs::remove_all(full, ec);
  stdfs::remove_all(empty, ec);
  run(generate(full, video), full);
  stdfs::path project;
  for (const auto& e : stdfs::directory_iterator(full / "projects"))
    if (e.is_directory() && e.path().filename() != ".cli-task-records") project = e.path();
  const stdfs::path records = full / "projects" / ".cli-task-records";
  write_history(records / "tasks.json", tasks, dir / "history.json");
  stdfs::rename(dir / "history.json", records / "tasks.json");
  prepare(empty, project, project.filename(), {});
  for (const stdfs::path& home : {full, empty}) {
    std::string line =
        fmt::format("env HOME={0} XDG_DATA_HOME={0}/data XDG_STATE_HOME={0}/state", home.string());
    for (const std::string& a : generate(home, video)) line += " " + a;
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_vocab_tree();
  if (argc > 1 && std::string(argv[1]) == "load")
    return load_only(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000);
  if (argc > 2 && std::string(argv[1]) == "setup")
    return setup(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000);
  const size_t tasks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path dir = tz::bench::temp_dir();
  const stdfs::path video = dir / "clip.mp4";
  run({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t",
       "3", "-pix_fmt", "yuv420p", video.string()},
      dir);

  // The template: one run whose record and project every old task copies. Its project folder is
  // placed at the same path in every root, so the old records name a project inside the root.
  const stdfs::path first = dir / "first";
  run(generate(first, video), first);
  stdfs::path project;
  for (const auto& e : stdfs::directory_iterator(first / "projects"))
    if (e.is_directory() && e.path().filename() != ".cli-task-records") project = e.path();
  const stdfs::path history = dir / "history.json";
  write_history(first / "projects" / ".cli-task-records" / "tasks.json", tasks, history);
  // The records name the template project under "first"; each round's root is "first" again.
  std::printf("registry of %zu old tasks: %.1f MiB\n", tasks,
              static_cast<double>(stdfs::file_size(history)) / 1048576.0);
  const stdfs::path kept = dir / "project";
  stdfs::copy(project, kept, stdfs::copy_options::recursive);

  std::vector<double> empty_s, full_s, empty_mib, full_mib, ratio;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms up
    prepare(first, kept, project.filename(), {});
    const Run a = run(generate(first, video), first);
    prepare(first, kept, project.filename(), history);
    const Run b = run(generate(first, video), first);
    if (i < 0) continue;
    empty_s.push_back(a.seconds);
    full_s.push_back(b.seconds);
    empty_mib.push_back(a.peak_mib);
    full_mib.push_back(b.peak_mib);
    ratio.push_back(b.seconds / a.seconds);
  }
  using tz::bench::median;
  std::printf(
      "generate, empty registry: %.2f s, peak %.0f MiB; with %zu old tasks: %.2f s, peak %.0f "
      "MiB (medians of %d interleaved rounds); wall-time ratio %.2fx (median of the pairs)\n",
      median(empty_s), median(empty_mib), tasks, median(full_s), median(full_mib), rounds,
      median(ratio));
  return 0;
}
