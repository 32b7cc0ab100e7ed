// The stand-in trainer's real mode on a small rendered scene whose true cameras are known: it
// learns the scene (held-out PSNR, the evaluation tool agrees, the model passes the trainer
// output validation), a dataset with a wrong camera convention shows in the score, a run repeats
// byte for byte, a signal ends a run within a second without leaving a model, and the run honours
// the splat cap, resolution, SH degree and export path of the driver's command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "engines/fixture.h"
#include "engines/trainer/trainer.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply_validate.h"

namespace {

namespace stdfs = std::filesystem;
using tz::engines::testing::standin_dir;

struct Exit {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

// Runs `argv` with `env` added, reading its standard output; `on_line` may signal the child.
template <class OnLine>
Exit run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         OnLine on_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Exit r;
  FILE* f = ::fdopen(fds[0], "r");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    r.out += buf;
    on_line(pid, std::string(buf));
  }
  std::fclose(f);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Exit run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return run(argv, env, [](pid_t, const std::string&) {});
}

double eval_psnr(const std::string& console) {
  std::smatch m;
  std::string last;
  std::regex re("Eval PSNR ([0-9.]+), ssim ([0-9.]+)");
  for (auto it = std::sregex_iterator(console.begin(), console.end(), re);
       it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  return last.empty() ? -1 : std::stod(last);
}

class CpuTrainer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new stdfs::path(stdfs::temp_directory_path() /
                            ("cpu-trainer-test-" + std::to_string(::getpid())));
    stdfs::remove_all(*root_);
    const stdfs::path ds = *root_ / "scene";
    const Exit r = run({(standin_dir() / "tz-sample-scene").string(), "--output",
                        (ds / "images").string(), "--frames", "72", "--width", "96", "--height",
                        "72", "--colmap", (ds / "sparse" / "0").string()});
    ASSERT_EQ(r.status, 0);
  }
  static void TearDownTestSuite() {
    stdfs::remove_all(*root_);
    delete root_;
  }
  static stdfs::path scene() { return *root_ / "scene"; }

  // Trains `dataset` in the real mode, exporting to out/NAME.
  static Exit train(const stdfs::path& dataset, const std::string& name, int steps,
                    const std::vector<std::string>& extra = {}) {
    stdfs::create_directories(*root_ / "out");
    std::vector<std::string> argv = {(standin_dir() / "brush_app").string(),
                                     "--total-train-iters",
                                     std::to_string(steps),
                                     "--refine-every",
                                     "50",
                                     "--eval-split-every",
                                     "8",
                                     "--export-path",
                                     (*root_ / "out").string(),
                                     "--export-name",
                                     name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dataset.string());
    return run(argv, {"TZ_STANDIN_BRUSH_MODE=real,threads=4"});
  }
  static stdfs::path out(const std::string& name) { return *root_ / "out" / name; }

  static stdfs::path* root_;
};
stdfs::path* CpuTrainer::root_ = nullptr;

TEST_F(CpuTrainer, LearnsTheSceneAndAWrongCameraConventionShowsInTheHeldOutScore) {
#if defined(__SANITIZE_ADDRESS__)
  // Three training runs take minutes under the sanitizers; the shorter runs below check the
  // trainer's memory use there.
  GTEST_SKIP() << "long training runs are left to the plain build";
#endif
  const Exit brief = train(scene(), "brief.ply", 1);
  ASSERT_EQ(brief.status, 0) << brief.out;
  const Exit good = train(scene(), "good.ply", 500);
  ASSERT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("Refine iter "), std::string::npos);
  EXPECT_NE(good.out.find("Export succeeded: " + out("good.ply").string()), std::string::npos);
  const double psnr = eval_psnr(good.out);
  EXPECT_GT(psnr, 23.0) << good.out;
  EXPECT_GT(psnr, eval_psnr(brief.out) + 5.0);

  // The model is what the trainer's output validation accepts, and the evaluation tool gives
  // the score the trainer printed.
  auto valid = tz::splat::validate_training_ply(out("good.ply"), tz::CancellationToken{});
  ASSERT_TRUE(valid.has_value()) << valid.error().display();
  EXPECT_EQ(valid->sh_degree, 3u);
  const Exit eval =
      run({(standin_dir() / "tz-splat-eval").string(), "--model", out("good.ply").string(),
           "--dataset", scene().string(), "--eval-split-every", "8"});
  ASSERT_EQ(eval.status, 0);
  EXPECT_NEAR(std::stod(eval.out.substr(5)), psnr, 0.01) << eval.out;

  // The same images with every rotation transposed (camera-to-world handed over as
  // world-to-camera).
  const stdfs::path wrong = *root_ / "wrong";
  stdfs::create_directories(wrong / "sparse" / "0");
  stdfs::copy(scene() / "images", wrong / "images", stdfs::copy_options::recursive);
  auto model = tz::sfm::read_model(scene() / "sparse" / "0");
  ASSERT_TRUE(model.has_value());
  for (auto& img : model->images)
    for (int k = 1; k < 4; ++k) img.qvec[k] = -img.qvec[k];
  ASSERT_TRUE(model->write(wrong / "sparse" / "0").has_value());
  const Exit bad = train(wrong, "wrong.ply", 500);
  ASSERT_EQ(bad.status, 0) << bad.out;
  EXPECT_LT(eval_psnr(bad.out), psnr - 5.0) << bad.out;
}

TEST_F(CpuTrainer, ARunRepeatsByteForByteWithTheSameSeedAndThreads) {
  ASSERT_EQ(train(scene(), "a.ply", 100, {"--seed", "7"}).status, 0);
  ASSERT_EQ(train(scene(), "b.ply", 100, {"--seed", "7"}).status, 0);
  auto bytes = [](const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string a = bytes(out("a.ply"));
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(a, bytes(out("b.ply")));
}

TEST_F(CpuTrainer, AnInterruptEndsTheRunWithinASecondAndLeavesNoModel) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point sent{};
  bool signalled = false;
  stdfs::create_directories(*root_ / "out");
  const Exit r = run(
      {(standin_dir() / "brush_app").string(), "--total-train-iters", "1000000", "--export-path",
       (*root_ / "out").string(), "--export-name", "stopped.ply", scene().string()},
      {"TZ_STANDIN_BRUSH_MODE=real,threads=2"}, [&](pid_t pid, const std::string& line) {
        if (!signalled && line.find("Training progress:") != std::string::npos) {
          signalled = true;
          sent = Clock::now();
          ::kill(pid, SIGINT);
        }
      });
  ASSERT_TRUE(signalled) << r.out;
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_FALSE(stdfs::exists(out("stopped.ply")));
  EXPECT_FALSE(stdfs::exists(out("stopped.ply.part")));
}

// Through the driver, as a first or a resumed run starts it: the splat cap binds the growth, the
// resolution and the initial SH degree are the command line's, and the model replaces a stale
// one at the export path.
TEST_F(CpuTrainer, TheDriversSplatCapResolutionDegreeAndExportPathAreHonoured) {
  tz::engines::testing::EnvVar mode("TZ_STANDIN_BRUSH_MODE", "real=200,threads=4");
  const stdfs::path out_dir = *root_ / "driver-export";
  tz::engines::testing::write_text(out_dir / "final.ply.tmp", "stale");
  tz::engines::TrainRequest r;
  r.trainer = standin_dir() / "brush_app";
  r.dataset = scene();
  r.export_dir = out_dir;
  r.preset.total_steps = 30000;
  r.preset.max_resolution = 48;
  r.preset.refine_every = 200;
  r.preset.max_splats = 3000;  // the scene's points and the background start below it
  r.init_sh_degree = 1;
  std::string console;
  std::mutex mu;
  r.progress = [&](const tz::process::ProcessUpdate& u) {
    if (auto* o = std::get_if<tz::process::ProcessUpdate::Output>(&u.event)) {
      std::lock_guard lk(mu);
      console += o->line + "\n";
    }
  };
  tz::process::ProcessManager pm;
  auto path = tz::engines::train(r, pm);
  ASSERT_TRUE(path) << path.error().display() << console;
  EXPECT_EQ(*path, out_dir / "final.ply.tmp");
  auto model = tz::splat::validate_training_ply(*path, tz::CancellationToken());
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->sh_degree, 1u);
  EXPECT_LE(model->info.splat_count, 3000u);
  EXPECT_NE(console.find("Refine iter 50, 3000 splats"), std::string::npos) << console;
  EXPECT_NE(console.find(" max_splats=3000 "), std::string::npos) << console;
  EXPECT_NE(console.find(" max_resolution=48"), std::string::npos) << console;
}

}  // namespace
