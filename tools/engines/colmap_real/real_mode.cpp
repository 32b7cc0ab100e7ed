#include "real_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "colmap_runs.h"
#include "fixed_cameras.h"
#include "legacy_database.h"
#include "options.h"

namespace standin_colmap::real {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<pid_t> g_child{0};

// A signal that reaches the stand-in alone (not its whole process group) is passed on to COLMAP
// 3.8, so that the real run never outlives the stand-in.
void forward_signal(int sig) {
  if (const pid_t child = g_child.load(); child > 0) ::kill(child, sig);
}

struct Outcome {
  int status = 0;  // as waitpid gives it
  std::string output;
};

// COLMAP 3.8's words for a result that the pipeline reads in 4.x's words: a mapper that found no
// initial pair ends with "failed to create sparse model" where 4.x says "Failed to create any
// sparse model".
std::string modern_line(std::string line) {
  static const std::string legacy = "ERROR: failed to create sparse model";
  std::string_view t = line;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
    t.remove_suffix(1);
  if (t == legacy) return "ERROR: Failed to create any sparse model\n";
  return line;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

enum class Output { Capture, Relay };

// Runs `program` with `args`, Qt offscreen. `Capture` keeps its standard output; `Relay` passes
// both of its streams on line by line, in 4.x's words (`modern_line`). The child dies with the
// stand-in.
std::optional<Outcome> run_program(const std::string& program, const Args& args, Output mode) {
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return std::nullopt;
  if (mode == Output::Relay && ::pipe2(err_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> env_text = {"QT_QPA_PLATFORM=offscreen"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QT_QPA_PLATFORM=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_fds[1], STDOUT_FILENO);
    if (mode == Output::Relay) ::dup2(err_fds[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (mode == Output::Relay) g_child = pid;
  Outcome out;
  ::close(out_fds[1]);
  if (mode == Output::Relay) ::close(err_fds[1]);
  struct Stream {
    int from;
    int to;
    std::string pending;
  };
  std::vector<Stream> streams = {{out_fds[0], STDOUT_FILENO, {}}};
  if (mode == Output::Relay) streams.push_back({err_fds[0], STDERR_FILENO, {}});
  size_t open = streams.size();
  while (open > 0) {
    std::vector<pollfd> fds;
    for (const auto& s : streams) fds.push_back({s.from, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      Stream& s = streams[i];
      if (s.from < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(s.from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && mode == Output::Capture) {
        out.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n > 0) {
        s.pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = s.pending.find('\n')) != std::string::npos;) {
          write_all(s.to, modern_line(s.pending.substr(0, nl + 1)));
          s.pending.erase(0, nl + 1);
        }
        continue;
      }
      if (mode == Output::Relay && !s.pending.empty()) write_all(s.to, modern_line(s.pending));
      ::close(s.from);
      s.from = -1;
      fds[i].fd = -1;
      --open;
    }
    std::erase_if(streams, [](const Stream& s) { return s.from < 0; });
  }
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  if (mode == Output::Relay) g_child = 0;
  return out;
}

int fail(const std::string& text) {
  std::cerr << "stand-in colmap (real mode): " << text << "\n";
  return 1;
}

// The exit of the stand-in for the way COLMAP 3.8 ended: its status, or its signal raised again.
int pass_on(int status) {
  if (WIFSIGNALED(status)) {
    std::cout.flush();
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

constexpr std::string_view kStagingPrefix = "tz-colmap38-";

// Removes the staging folders in `parent` that runs which are gone left behind (a stand-in killed
// outright runs no destructor): their names carry the pid of the run that made them.
void remove_abandoned_staging(const stdfs::path& parent) {
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(parent, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    const std::string rest = name.substr(kStagingPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash)
      continue;
    const long pid = std::stol(rest.substr(0, dash));
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    std::error_code rm;
    if (std::error_code is_dir; it->is_directory(is_dir) && !it->is_symlink(is_dir))
      stdfs::remove_all(it->path(), rm);
  }
}

// A folder of our own for the 3.8 database, in the run's own work folder (beside its database or
// its output), removed however the run ends; what a run killed outright left there is removed by
// the next run.
struct Staging {
  stdfs::path path;
  // A work folder that cannot take it (not writable) leaves the system's temporary folder, where
  // the same clean-up applies.
  explicit Staging(const stdfs::path& parent) {
    std::error_code ec;
    for (const stdfs::path& p : {parent, stdfs::temp_directory_path(ec)}) {
      if (p.empty()) continue;
      remove_abandoned_staging(p);
      std::string tmpl =
          (p / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
      if (::mkdtemp(tmpl.data())) {
        path = tmpl;
        return;
      }
    }
  }
  ~Staging() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
    path.clear();
  }
};

// The model folders a run wrote: the output folder itself and its direct subfolders (mapper
// models 0, 1, ...; the undistorter's "sparse").
tz::Status add_rigs_and_frames(const stdfs::path& output) {
  std::vector<stdfs::path> folders = {output};
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(output, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec))
    if (it->is_directory()) folders.push_back(it->path());
  for (const auto& f : folders) {
    if (!stdfs::is_regular_file(f / "cameras.bin") || !stdfs::is_regular_file(f / "images.bin"))
      continue;
    TZ_TRY(model, tz::sfm::read_model_format(f, true));
    TZ_CHECK(write_rigs_and_frames(f, model));
  }
  return {};
}

std::string program_of(const standin::Modes& m) {
  if (auto v = m.value("real"); v && !v->empty()) return *v;
  return "/usr/bin/colmap";
}

tz::json::Value text_list(const std::vector<std::string>& items) {
  tz::json::Value list = tz::json::Value::array();
  for (const auto& s : items) list.push_back(tz::json::Value(s));
  return list;
}

void append_times(const std::string& sub, double real_seconds, double total_seconds) {
  const char* path = std::getenv("TZ_STANDIN_COLMAP_REAL_TIMES");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %.6f %.6f\n", sub.c_str(), real_seconds, total_seconds);
    std::fclose(f);
  }
}

}  // namespace

bool delegates(const std::string& subcommand, const Args& args) {
  static const std::set<std::string> runs = {"feature_extractor",  "sequential_matcher",
                                             "exhaustive_matcher", "matches_importer",
                                             "vocab_tree_matcher", "mapper",
                                             "image_registrator",  "bundle_adjuster",
                                             "model_aligner",      "image_undistorter"};
  if (!runs.contains(subcommand)) return false;
  return !(subcommand == "bundle_adjuster" &&
           option(args, "--BundleAdjustment.backend").value_or("") == "CASPAR");
}

namespace {

// The run's own work folder: the folder of its database, else that of its output, else the
// working folder.
stdfs::path work_folder(const Args& args) {
  for (const char* name : {"--database_path", "--output_path"})
    if (const auto v = option(args, name); v && !v->empty()) {
      const stdfs::path parent = stdfs::absolute(*v).parent_path();
      std::error_code ec;
      if (stdfs::is_directory(parent, ec)) return parent;
    }
  return stdfs::current_path();
}

// The constant camera list of a mapper run that continues an input model, with that model.
struct ConstantCameras {
  std::set<uint32_t> ids;
  tz::sfm::Model input;
  stdfs::path output;
};

tz::Result<std::optional<ConstantCameras>> constant_cameras(const std::string& subcommand,
                                                            const Args& args) {
  if (subcommand != "mapper" && subcommand != "image_registrator") return std::nullopt;
  const auto list = option(args, "--Mapper.constant_camera_list_path");
  const auto input = option(args, "--input_path");
  const auto output = option(args, "--output_path");
  if (!list || list->empty() || !input || input->empty() || !output || output->empty())
    return std::nullopt;
  ConstantCameras c;
  TZ_TRY(ids, read_camera_list(*list));
  TZ_TRY(model, tz::sfm::read_model(*input));
  c.ids = std::move(ids);
  c.input = std::move(model);
  c.output = *output;
  return c;
}

// Holds the listed cameras and the fixed images of every model the run wrote in place.
tz::Status hold_constant_cameras(const ConstantCameras& c) {
  std::vector<stdfs::path> folders = {c.output};
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(c.output, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec))
    if (it->is_directory()) folders.push_back(it->path());
  for (const auto& f : folders) {
    if (!stdfs::is_regular_file(f / "cameras.bin") || !stdfs::is_regular_file(f / "images.bin"))
      continue;
    TZ_TRY(model, tz::sfm::read_model_format(f, true));
    const HeldInPlace held = hold_in_place(c.input, model, c.ids);
    std::cerr << "stand-in colmap (real mode): --Mapper.constant_camera_list_path: " << held.note
              << "\n";
    if (held.held) TZ_CHECK(model.write(f));
  }
  return {};
}

}  // namespace

int run(const std::string& subcommand, const Args& args, const standin::Modes& modes, int argc,
        char** argv) {
  const auto started = Clock::now();
  const std::string program = program_of(modes);
  if (::access(program.c_str(), X_OK) != 0) {
    log_argv(argc, argv);
    return fail("COLMAP 3.8 is not available at " + program + " (install Debian's colmap)");
  }
  run_failures(modes, subcommand);
  TranslationInputs in;
  in.subcommand = subcommand;
  in.args = args;
  in.legacy_vocab_tree = modes.value("real-vocab-tree");
  if (in.legacy_vocab_tree && in.legacy_vocab_tree->empty()) in.legacy_vocab_tree.reset();
  const std::string sub38 = run_subcommand(subcommand, in.legacy_vocab_tree.has_value());
  auto constant = constant_cameras(subcommand, args);
  if (!constant) return fail(constant.error().display());
  Staging staging(work_folder(args));
  if (staging.path.empty()) return fail("cannot create a staging folder for COLMAP 3.8");
  const std::optional<std::string> modern = option(args, "--database_path");
  const bool with_database = modern && !modern->empty();
  const stdfs::path legacy = staging.path / "database.db";
  // 3.8 makes its empty database while it lists the subcommand's options.
  std::optional<Outcome> created;
  std::thread creator;
  if (with_database)
    creator = std::thread([&] {
      created = run_program(program, {"database_creator", "--database_path", legacy.string()},
                            Output::Capture);
    });
  const auto help = run_program(program, {sub38, "-h"}, Output::Capture);
  if (creator.joinable()) creator.join();
  if (!help || !WIFEXITED(help->status) || WEXITSTATUS(help->status) != 0) {
    log_argv(argc, argv);
    return fail("COLMAP 3.8 does not answer " + sub38 + " -h");
  }
  in.known = options_of_help(help->output);
  if (with_database) {
    in.legacy_database = legacy.string();
    if (!created || !WIFEXITED(created->status) || WEXITSTATUS(created->status) != 0)
      return fail("COLMAP 3.8 could not create its database");
    if (auto st = copy_to_legacy(*modern, legacy, tables_read(subcommand),
                                 subcommand == "feature_extractor");
        !st)
      return fail("cannot hand the database to COLMAP 3.8: " + st.error().display());
  }

  if (*constant) {
    in.fix_intrinsics = true;
    for (const auto& camera : (*constant)->input.cameras)
      in.fix_intrinsics = in.fix_intrinsics && (*constant)->ids.contains(camera.id);
  }
  const Translation t = translate(in);
  tz::json::Value record = tz::json::Value::object();
  record.set("program", tz::json::Value(program));
  Args real_args = {t.subcommand};
  real_args.insert(real_args.end(), t.args.begin(), t.args.end());
  record.set("argv", text_list(real_args));
  record.set("dropped", text_list(t.dropped));
  record.set("emulated", text_list(t.emulated));
  log_argv(argc, argv, &record);
  for (const auto& d : t.dropped)
    std::cerr << "stand-in colmap (real mode): COLMAP 3.8 has no option " << d << "; dropped\n";
  for (const auto& e : t.emulated) std::cerr << "stand-in colmap (real mode): " << e << "\n";

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::cout.flush();
  const auto real_started = Clock::now();
  const auto ran = run_program(program, real_args, Output::Relay);
  const double real_seconds = std::chrono::duration<double>(Clock::now() - real_started).count();
  if (!ran) return fail("cannot start " + program);
  if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    append_times(subcommand, real_seconds,
                 std::chrono::duration<double>(Clock::now() - started).count());
    // A signal is raised again below, which skips the destructors.
    staging.remove();
    return pass_on(ran->status);
  }

  if (with_database)
    if (auto st = copy_from_legacy(legacy, *modern, tables_written(subcommand)); !st)
      return fail("cannot take the database back from COLMAP 3.8: " + st.error().display());
  if (*constant)
    if (auto st = hold_constant_cameras(**constant); !st)
      return fail("cannot hold the listed cameras in place: " + st.error().display());
  if (const auto output = option(args, "--output_path"); output && !output->empty())
    if (auto st = add_rigs_and_frames(*output); !st)
      return fail("cannot add rigs and frames to the model: " + st.error().display());
  append_times(subcommand, real_seconds,
               std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

}  // namespace standin_colmap::real
