// korvanthium generate as a user runs it: the built program, the build's engines folder (real
// FFmpeg and FFprobe, stand-in trainer and nvidia-smi), a real sample video, and real second
// processes holding the locks that keep two generations apart.
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bin/korvanthium/run_program.h"
#include "core/records/json.h"
#include "tasks/service/run/run_lock.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

// A process that holds the advisory lock on `file` until it is killed.
class LockHolder {
 public:
  explicit LockHolder(const stdfs::path& file) {
    stdfs::create_directories(file.parent_path());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its own group, so that killing it ends the sleep too
      // As another process of this user's: its lock file is 0600.
      ::umask(077);
      execl("/usr/bin/flock", "flock", "-o", file.c_str(), "sleep", "120", (char*)nullptr);
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tasks::lock_held_elsewhere(file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LockHolder() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class CliGenerate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tz-generate-XXXXXX";
    media_ = mkdtemp(tmpl);
    auto v = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                          "3", "-pix_fmt", "yuv420p", media_ + "/clip.mp4"});
    ASSERT_EQ(v.status, 0) << v.err;
    stdfs::create_directories(media_ + "/photos");
    auto f = run_program("/usr/bin/ffmpeg",
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                          "-frames:v", "3", media_ + "/photos/img_%02d.png"});
    ASSERT_EQ(f.status, 0) << f.err;
  }
  static void TearDownTestSuite() { stdfs::remove_all(media_); }
  void SetUp() override {
    home_ = media_ + "/home-" + std::to_string(counter_++);
    stdfs::create_directories(home_);
  }

  testing::ProgramResult generate(std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  bool as_nobody = false) {
    args.insert(args.begin(), {"generate", "--engine-dir", kEngines});
    env.insert(env.end(), {{"HOME", home_}, {"XDG_DATA_HOME", home_ + "/data"}});
    return run_program(TZ_KORVANTHIUM, args, {}, env, as_nobody);
  }
  // Runs as "nobody" from here on: the media and this case's home are reachable by that user,
  // the settings folder is theirs. False when this run cannot hand folders to another user.
  bool run_as_nobody() {
    if (::geteuid() != 0) return false;
    // The program itself must be reachable by that user: a checkout below a private folder is not.
    for (stdfs::path p = stdfs::path(TZ_KORVANTHIUM).parent_path();
         !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    ::chmod(media_.c_str(), 0755);
    ::chmod(home_.c_str(), 0755);
    stdfs::create_directories(home_ + "/data/Korvanthium");
    for (const char* d : {"/data", "/data/Korvanthium"})
      if (::chown((home_ + d).c_str(), 65534, 65534) != 0) return false;
    return true;
  }
  std::string settings_file() const { return home_ + "/data/Korvanthium/settings.json"; }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string video() const { return media_ + "/clip.mp4"; }

  static inline std::string media_;
  static inline int counter_ = 0;
  std::string home_;
};

TEST_F(CliGenerate, RefusedRequests) {
  std::ofstream(media_ + "/bad.json") << "{\"mode\": ";
  std::ofstream(media_ + "/colmap.json")
      << R"({"mode": "colmap", "input": {"model": "/m/sparse/0", "images": "/m/images"}})";
  stdfs::create_directories(media_ + "/model");
  // An id the request cannot carry (the re-shoot source's, or one over 128 bytes) is refused
  // with the text of a repeated one.
  for (const auto& [file, id] : {std::pair<std::string, std::string>{"reserved", "__source"},
                                 {"long", std::string(129, 'x')}})
    std::ofstream(media_ + "/" + file + ".json")
        << R"({"mode": "materials", "items": [{"id": ")" + id +
               R"(", "source": {"kind": "imageFolder", "path": ")" + media_ + R"(/photos"}}]})";
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{"--input-manifest", media_ + "/reserved.json"},
       "外部进程执行失败：素材存在重复输入，请移除重复项。"},
      {{"--input-manifest", media_ + "/long.json"},
       "外部进程执行失败：素材存在重复输入，请移除重复项。"},
      {{"--colmap-model", media_ + "/model", "--images", media_},
       "暂不支持导入 COLMAP 文件或文件夹。"},
      {{"--colmap-model", media_ + "/model", "--images", media_, "--inspect"},
       "暂不支持导入 COLMAP 文件或文件夹。"},
      {{"--input-manifest", media_ + "/colmap.json"}, "暂不支持导入 COLMAP 文件或文件夹。"},
      {{}, "不支持所选文件或文件夹，请选择当前入口支持的文件类型。"},
      {{"--input-manifest", media_ + "/bad.json"}, "无法解析引擎输出："},
      {{"--input-manifest", media_ + "/missing.json"}, "文件读写失败："},
      {{video(), "--gpu", "another-machine"}, "外部进程执行失败：GPU_SELECTION_UNAVAILABLE"},
      {{video(), "--gpu", ""}, "外部进程执行失败：GPU_SELECTION_UNAVAILABLE"},
      {{video(), "--gpu="}, "外部进程执行失败：GPU_SELECTION_UNAVAILABLE"},
      // A re-shoot needs the camera relation of every ordinary source before anything else.
      {{video(), "--source-project", "123e4567-e89b-12d3-a456-426614174000"},
       "外部进程执行失败：CONFIRMATION_REQUIRED: --camera-relation is required for every ordinary "
       "source"},
      // A relative projects root is refused as the task service refuses it, and gets nothing.
      {{video(), "--projects-root", "relative-projects", "--quality", "fast"},
       "外部进程执行失败：INVALID_PATH: 项目根目录必须为绝对路径\n"},
  };
  for (const Case& c : cases) {
    auto r = generate(c.args);
    EXPECT_EQ(r.status, 1) << c.starts;
    EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(stdfs::exists("relative-projects"));
}

// The projects root and the task records folder in it must be this user's own: another user
// (here "nobody", for this run as root) who owns either could hold this user's owner lock,
// rewrite the registry or take the projects. The run is refused before anything is created.
TEST_F(CliGenerate, ARecordsFolderOrProjectsRootOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const std::string root = home_ + "/projects";
  const std::string records = root + "/.cli-task-records";
  stdfs::create_directories(records);
  stdfs::create_directories(home_ + "/data/Korvanthium");
  std::ofstream(settings_file()) << R"({"schemaVersion":2,"projectsRoot":")" + root + R"("})";
  struct Case {
    std::string owned_by_another;
    std::string refusal;
  };
  // The root is judged first, by the check and with the text the window's runs give.
  const Case cases[] = {
      {records, "外部进程执行失败：INVALID_PATH: 任务记录目录属于其他用户：" + records},
      {root, "外部进程执行失败：项目根目录属于其他用户：" + root},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(c.owned_by_another.c_str(), 65534, 65534), 0);
    auto r = generate({video()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.refusal)) << r.err;
    EXPECT_FALSE(stdfs::exists(records + "/tasks.json"));
    EXPECT_FALSE(stdfs::exists(records + "/owner.lock"));
    ASSERT_EQ(::chown(c.owned_by_another.c_str(), 0, 0), 0);
  }
  // A refused root receives nothing, not even the records folder.
  stdfs::remove_all(records);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto r = generate({video()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("外部进程执行失败：项目根目录属于其他用户：" + root)) << r.err;
  EXPECT_TRUE(stdfs::is_empty(root));
}

// Another user's link, in a sticky folder everyone may write (as /tmp), leads to a folder of
// this user's: the run resolves it once and everything it writes goes there, so when that user
// turns the link to a folder of theirs while the run goes on, not a byte reaches it. What the
// run keeps is this user's alone: the records folder and the project folder 0700, the records
// 0600.
TEST_F(CliGenerate, AProjectsRootGivenThroughAnotherUsersLinkReceivesNothingOfTheRun) {
  if (!run_as_nobody())
    GTEST_SKIP() << "needs root, and a build another user can reach, to run as another user";
  const std::string mine = home_ + "/mine", theirs = home_ + "/theirs", shared = home_ + "/tmp";
  stdfs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  // Theirs lets anyone write, and holds a records folder that anyone may write too.
  stdfs::create_directories(theirs + "/.cli-task-records");
  ::chmod(theirs.c_str(), 0777);
  ::chmod((theirs + "/.cli-task-records").c_str(), 0777);
  stdfs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/projects";
  stdfs::create_directory_symlink(mine, link);

  std::atomic<bool> flipped = false, done = false;
  std::thread flipper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < until) {
      if (stdfs::exists(mine + "/.cli-task-records/tasks.json")) {
        stdfs::create_directory_symlink(theirs, link + ".new");
        stdfs::rename(link + ".new", link);
        flipped = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r =
      generate({video(), "--projects-root", link, "--quality", "fast", "--frame-sampling-fps", "2"},
               {}, true);
  done = true;
  flipper.join();
  ASSERT_TRUE(flipped) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<stdfs::path> in_theirs;
  for (const auto& e : stdfs::recursive_directory_iterator(theirs)) in_theirs.push_back(e.path());
  EXPECT_EQ(in_theirs, std::vector<stdfs::path>{theirs + "/.cli-task-records"});

  // Nothing in mine is another user's to enter, read or write.
  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  size_t projects = 0;
  for (const auto& e : stdfs::directory_iterator(mine)) {
    EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    if (e.path().filename() == ".cli-task-records") {
      for (const auto& f : stdfs::directory_iterator(e.path())) {
        if (f.is_regular_file()) {
          EXPECT_EQ(mode(f.path()), 0600u) << f.path();
        }
      }
      continue;
    }
    ++projects;
    for (const char* record : {"project.json", "state.json"})
      EXPECT_EQ(mode(e.path() / record), 0600u) << e.path() / record;
  }
  EXPECT_EQ(projects, 1u);
}

// A tasks.json or settings.json that another user owns, or that others may write, is refused
// with a text that says so, and set aside whole; the next run keeps a registry of this user's
// own, 0600.
TEST_F(CliGenerate, RecordsAnotherUserOwnsOrMayWriteAreRefusedAndSetAside) {
  if (!run_as_nobody())
    GTEST_SKIP() << "needs root, and a build another user can reach, to run as another user";
  const std::string root = home_ + "/projects";
  const std::string records = root + "/.cli-task-records";
  stdfs::create_directories(records);
  for (const std::string& d : {root, records}) {
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  const std::string tasks = records + "/tasks.json";
  const std::string settings = settings_file();
  const std::string planted_settings =
      R"({"schemaVersion":2,"projectsRoot":")" + home_ + R"(/elsewhere"})";
  const std::string planted_tasks = R"({"schema_version":1,"tasks":{}})";
  struct Case {
    std::string file, text;
    uid_t owner;
    mode_t mode;
    std::string refusal;
  };
  const Case cases[] = {
      {settings, planted_settings, 0, 0644, "外部进程执行失败：设置文件属于其他用户：" + settings},
      {settings, planted_settings, 65534, 0666,
       "外部进程执行失败：设置文件允许其他用户写入：" + settings},
      {tasks, planted_tasks, 0, 0644,
       "外部进程执行失败：INVALID_PATH: 任务记录文件属于其他用户：" + tasks},
      {tasks, planted_tasks, 65534, 0622,
       "外部进程执行失败：INVALID_PATH: 任务记录文件允许其他用户写入：" + tasks},
  };
  const std::vector<std::string> args = {video(), "--projects-root",      root, "--quality",
                                         "fast",  "--frame-sampling-fps", "2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    std::ofstream(c.file) << c.text;
    ASSERT_EQ(::chown(c.file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    auto r = generate(args, {}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.refusal)) << r.err;
    EXPECT_FALSE(stdfs::exists(c.file));
    // Kept whole beside it.
    size_t kept = 0;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(c.file).parent_path()))
      if (e.path().filename().string().starts_with(stdfs::path(c.file).filename().string() +
                                                   ".corrupt-")) {
        EXPECT_EQ(read_text(e.path().string()), c.text);
        stdfs::remove(e.path());
        ++kept;
      }
    EXPECT_EQ(kept, 1u);
  }
  auto r = generate(args, {}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(tasks.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CliGenerate, AManifestPathHoldingANulIsRefusedNotCutShort) {
  // Cut at the NUL this would name the clip itself.
  std::ofstream(media_ + "/nul.json")
      << R"({"mode":"materials","items":[{"id":"a","source":{"kind":"video","path":")" + video()
      << R"(\u0000.txt"}}]})";
  auto r = generate({"--input-manifest", media_ + "/nul.json", "--inspect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliGenerate, InspectPrintsTheDocumentAndCreatesNothing) {
  const std::string projects = home_ + "/projects";
  auto r = generate({video(), "--inspect", "--projects-root", projects});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::vector<std::string> keys;
  for (const auto& m : doc->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"colmap", "generationPolicy", "gpu", "inputs",
                                            "materials", "planIsEstimate"}));
  EXPECT_TRUE(doc->find("colmap")->is_null());
  EXPECT_TRUE(doc->find("planIsEstimate")->as_bool());
  const json::Value& material = doc->find("materials")->items().at(0);
  EXPECT_FALSE(material.find("plan")->find("selectedFrames"));
  EXPECT_GT(material.find("plan")->find("estimatedFrames")->as_uint(), 0u);
  EXPECT_FALSE(doc->find("gpu")->find("selection")->is_null());
  EXPECT_FALSE(stdfs::exists(projects));
}

// The remembered GPU is brought in line with the machine's two devices before the choice: one
// still present is used; one that is gone is forgotten and the user is asked from then on.
TEST_F(CliGenerate, TheRememberedGpuIsReconciledWithTheMachinesDevices) {
  const std::vector<std::pair<std::string, std::string>> two_gpus = {
      {"TZ_STANDIN_NVIDIA_SMI_MODE", "two-gpus"},
      {"TZ_STANDIN_BRUSH_MODE", "two-gpus"},
      {"PATH", std::string(TZ_BINARY_DIR) + "/tools/engines/nvidia:" + std::getenv("PATH")}};
  const std::string projects = home_ + "/projects";
  auto first = generate({video(), "--inspect", "--projects-root", projects}, two_gpus);
  ASSERT_EQ(first.status, 0) << first.err;
  const json::Value gpu = *json::parse(first.out)->find("gpu");
  ASSERT_EQ(gpu.find("devices")->size(), 2u);
  EXPECT_TRUE(gpu.find("selection")->is_null());  // asked by default
  const json::Value& second = gpu.find("devices")->items()[1];
  json::Value remembered = json::Value::object();
  remembered.set("localDeviceId", *second.find("localDeviceId"));
  remembered.set("deviceKind", *second.find("deviceKind"));
  remembered.set("selectionConfidence", "ordered");
  const auto settings_with = [&](const std::string& hardware) {
    stdfs::create_directories(stdfs::path(settings_file()).parent_path());
    std::ofstream(settings_file()) << R"({"schemaVersion":2,"projectsRoot":")" << projects
                                   << R"(","hardware":)" << hardware << "}";
  };
  const auto hardware_on_disk = [&] {
    return *json::parse(read_text(settings_file()))->find("hardware");
  };

  // Still present: chosen, and remembered with its current selection.
  settings_with(R"({"defaultGpu":)" + remembered.dump() + R"(,"askOnMultipleGpus":false})");
  auto present = generate({video(), "--inspect"}, two_gpus);
  ASSERT_EQ(present.status, 0) << present.err;
  const json::Value chosen = *json::parse(present.out)->find("gpu")->find("selection");
  EXPECT_EQ(*chosen.find("localDeviceId"), *second.find("localDeviceId"));
  const json::Value kept = hardware_on_disk();
  EXPECT_FALSE(kept.find("askOnMultipleGpus")->as_bool());
  for (const char* key : {"localDeviceId", "deviceKind", "selectionConfidence"})
    EXPECT_EQ(*kept.find("defaultGpu")->find(key), *chosen.find(key)) << key;

  // Gone (another id, or the same id now naming a device of the other kind), or never
  // remembered while not asking: the user is asked from now on.
  json::Value other_kind = remembered;
  other_kind.set("deviceKind", second.find("deviceKind")->as_string() == "discreteGpu"
                                   ? "integratedGpu"
                                   : "discreteGpu");
  remembered.set("localDeviceId", "another-machine");
  for (const std::string& hardware :
       {R"({"defaultGpu":)" + remembered.dump() + R"(,"askOnMultipleGpus":false})",
        R"({"defaultGpu":)" + other_kind.dump() + R"(,"askOnMultipleGpus":false})",
        std::string(R"({"askOnMultipleGpus":false})")}) {
    settings_with(hardware);
    auto asked = generate({video(), "--projects-root", projects}, two_gpus);
    EXPECT_EQ(asked.status, 1) << hardware;
    EXPECT_NE(asked.err.find("CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu "
                             "<device-id>. Options: "),
              std::string::npos)
        << asked.err;
    EXPECT_EQ(hardware_on_disk().dump(), R"({"askOnMultipleGpus":true})") << hardware;
  }
  EXPECT_FALSE(stdfs::exists(projects + "/.cli-task-records/tasks.json"));
}

// An image folder is inspected like any material, but this build runs only a single video: the
// run is refused before any task or project exists.
TEST_F(CliGenerate, AnImageFolderIsInspectedThenRunToAPublishedModel) {
  const std::string projects = home_ + "/projects";
  auto inspected = generate({media_ + "/photos", "--inspect", "--projects-root", projects});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  const json::Value doc = json::parse(inspected.out).value();
  const json::Value& item = doc.find("inputs")->find("items")->items().at(0);
  EXPECT_EQ(item.find("source")->find("kind")->as_string(), "imageFolder");
  EXPECT_TRUE(item.find("identity")->is_string());  // the inspection's identity is kept
  EXPECT_EQ(item.find("projection")->as_string(), "perspective");

  auto unconfirmed = generate({media_ + "/photos", "--projects-root", projects});
  // Three images only: the refusal says what to confirm and with which option.
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.err,
            fmt::format("外部进程执行失败：CONFIRMATION_REQUIRED: {} holds only 3 images (fewer "
                        "than 30), which may not be enough for a reconstruction; pass "
                        "--accept-small-image-warning to generate from it anyway\n",
                        stdfs::canonical(media_ + "/photos").string()));
  auto run =
      generate({media_ + "/photos", "--accept-small-image-warning", "--projects-root", projects});
  ASSERT_EQ(run.status, 0) << run.err;
  const json::Value result = json::parse(run.out).value();
  const stdfs::path ply = result.find("finalPly")->as_string();
  EXPECT_TRUE(stdfs::is_regular_file(ply));
  EXPECT_EQ(result.find("inputImages")->as_uint(), 3u);
  // The project is called after the folder the user chose, not after its own copy of it.
  auto metadata = json::parse(read_text((ply.parent_path() / "project.json").string()));
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->find("name")->as_string().ends_with("_photos"))
      << metadata->find("name")->as_string();
}

// Every start of the command line that takes a photo folder (one folder, one forced to 360°, two
// folders, a manifest) refuses a folder where a photo's name holds a link to a file only its
// owner may read, naming the photo by position, never by path; nothing of that file is kept.
TEST_F(CliGenerate, APhotoNameHoldingALinkIsRefusedOnEveryStartAndNothingOfItsTargetIsKept) {
  const std::string folder = home_ + "/shared", other = home_ + "/more";
  for (const std::string& f : {folder, other}) {
    stdfs::create_directories(f);
    for (int i = 1; i <= 3; ++i) {
      const std::string name = fmt::format("/img_{:02}.png", i);
      stdfs::copy_file(media_ + "/photos" + name, f + name);
    }
  }
  const std::string secret = home_ + "/private.png";
  stdfs::copy_file(media_ + "/photos/img_03.png", secret);
  std::ofstream(secret, std::ios::app) << "private";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  stdfs::remove(folder + "/img_02.png");
  stdfs::create_symlink(secret, folder + "/img_02.png");
  const std::string manifest = home_ + "/manifest.json";
  std::ofstream(manifest) << fmt::format(
      R"({{"mode":"materials","items":[{{"id":"a","source":{{"kind":"imageFolder","path":{}}}}}]}})",
      json::Value(folder).dump());
  const std::string projects = home_ + "/projects";
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"one folder", {folder}},
      {"one folder, 360°", {folder, "--video-projection", "equirectangular"}},
      {"two folders", {other, folder}},
      {"a manifest", {"--input-manifest", manifest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--accept-small-image-warning", "--projects-root", projects});
    auto r = generate(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("INVALID_PATH: 输入是符号链接，不会跟随读取（第 2 张图片，共 3 张）"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(folder), std::string::npos) << r.err;
    if (stdfs::exists(projects)) {
      for (const auto& e : stdfs::recursive_directory_iterator(projects)) {
        if (!e.is_symlink() && e.is_regular_file()) {
          EXPECT_NE(read_text(e.path().string()), read_text(secret)) << e.path();
        }
      }
    }
  }
}

// Another local user owns the folder that holds the clip the user names, and flips it, once the
// inspection has probed the clip, to a link to this user's private folder holding a clip of the
// same name: every start (one path, two, a manifest) refuses it as changed, and nothing of the
// private clip enters a project.
TEST_F(CliGenerate, ANameFlippedAfterItsInspectionIsRefusedOnEveryStart) {
  const std::string theirs = home_ + "/shared/clips", aside = home_ + "/shared/clips-aside";
  const std::string mine = home_ + "/mine", mark = home_ + "/flipped";
  stdfs::create_directories(theirs);
  stdfs::create_directories(mine);
  stdfs::copy_file(video(), theirs + "/clip.mp4");
  auto v = run_program("/usr/bin/ffmpeg",
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t",
                        "3", "-pix_fmt", "yuv420p", mine + "/clip.mp4"});
  ASSERT_EQ(v.status, 0) << v.err;
  ASSERT_EQ(::chmod((mine + "/clip.mp4").c_str(), 0600), 0);
  const std::string secret = read_text(mine + "/clip.mp4");
  // The build's engines, with an FFprobe that makes the flip right after its first probe of an
  // opened file (the inspection's).
  const std::string engines = home_ + "/engines";
  stdfs::create_directories(engines);
  stdfs::create_directory_symlink(kEngines + "/linux", engines + "/linux");
  stdfs::copy_file(kEngines + "/manifest.linux.json", engines + "/manifest.linux.json");
  stdfs::create_symlink("/usr/bin/ffmpeg", engines + "/ffmpeg");
  std::ofstream(engines + "/ffprobe") << fmt::format(
      "#!/bin/sh\n/usr/bin/ffprobe \"$@\"; s=$?\n"
      "case \"$*\" in */proc/self/fd/*) [ -e '{0}' ] || {{ touch '{0}'; mv '{1}' '{2}'; "
      "ln -s '{3}' '{1}'; }};; esac\nexit $s\n",
      mark, theirs, aside, mine);
  ASSERT_EQ(::chmod((engines + "/ffprobe").c_str(), 0755), 0);
  const std::string manifest = home_ + "/manifest.json";
  std::ofstream(manifest) << fmt::format(
      R"({{"mode":"materials","items":[{{"id":"a","source":{{"kind":"video","path":{}}}}}]}})",
      json::Value(theirs + "/clip.mp4").dump());
  const std::string projects = home_ + "/projects";
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"one clip", {theirs + "/clip.mp4"}},
      {"two clips", {theirs + "/clip.mp4", video()}},
      {"a manifest", {"--input-manifest", manifest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (stdfs::is_symlink(theirs)) {
      stdfs::remove(theirs);
      stdfs::rename(aside, theirs);
    }
    stdfs::remove(mark);
    std::vector<std::string> args = {"generate", "--engine-dir", engines};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--projects-root", projects});
    auto r = run_program(TZ_KORVANTHIUM, args, {},
                         {{"HOME", home_}, {"XDG_DATA_HOME", home_ + "/data"}});
    ASSERT_TRUE(stdfs::exists(mark)) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("INPUT_CHANGED"), std::string::npos) << r.err;
    if (stdfs::exists(projects)) {
      for (const auto& e : stdfs::recursive_directory_iterator(projects)) {
        if (!e.is_symlink() && e.is_regular_file()) {
          EXPECT_NE(read_text(e.path().string()), secret) << e.path();
        }
      }
    }
  }
}

// Photos that belong to another user of the machine are copied into the project from the open
// file, never hard-linked: on the one-folder road (taken by the project's creation) and on the
// road of several folders, no file of the project belongs to that user.
TEST_F(CliGenerate, AnotherUsersPhotosLeaveNoProjectFileOwnedByThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string first = home_ + "/theirs", second = home_ + "/theirs-too";
  for (const std::string& folder : {first, second}) {
    stdfs::copy(media_ + "/photos", folder);
    for (const auto& e : stdfs::directory_iterator(folder))
      ASSERT_EQ(::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  for (const auto& inputs : {std::vector<std::string>{first}, {first, second}}) {
    SCOPED_TRACE(inputs.size());
    const std::string projects = home_ + fmt::format("/projects-{}", inputs.size());
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--accept-small-image-warning", "--projects-root", projects});
    auto run = generate(args);
    ASSERT_EQ(run.status, 0) << run.err;
    size_t files = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(projects)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
      files += S_ISREG(st.st_mode);
    }
    EXPECT_GT(files, 9u);  // the copies, the frames and the model at least
  }
}

TEST_F(CliGenerate, TheRecordsOfOneProjectsRootHaveOneOwner) {
  const std::string projects = home_ + "/projects";
  LockHolder owner(projects + "/.cli-task-records/owner.lock");
  auto r = generate({video(), "--projects-root", projects});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("外部进程执行失败：TASK_BUSY: CLI task records are already in use: "))
      << r.err;
  EXPECT_FALSE(stdfs::exists(projects + "/.cli-task-records/tasks.json"));  // no task created
}

TEST_F(CliGenerate, AGenerationElsewhereMakesTheStartBusyAndKeepsTheTask) {
  const std::string projects = home_ + "/projects";
  LockHolder desktop(home_ + "/data/Korvanthium/generation.lock");
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    auto r = generate({video(), "--projects-root", projects});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "外部进程执行失败：TASK_BUSY: 已有任务正在运行\n");
    // Each refused start keeps the record it created.
    auto registry = json::parse(read_text(projects + "/.cli-task-records/tasks.json"));
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->find("tasks")->size(), attempt) << registry->pretty();
  }
}

// Files the program reads that could make it wait: a FIFO given as the manifest is refused at
// once (nothing opens it for writing), naming the file.
TEST_F(CliGenerate, AManifestThatIsAFifoIsRefusedWithoutWaiting) {
  const std::string fifo = home_ + "/manifest.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  auto r = generate({"--input-manifest", fifo, "--projects-root", home_ + "/projects"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("文件读写失败：")) << r.err;
  EXPECT_NE(r.err.find(fifo + ": not a regular file"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(home_ + "/projects"));
}

// True once `pid` waits for a file lock that another process holds (a blocked request shows in
// /proc/locks as a line with "->" and the waiter's pid).
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string mine = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(mine) != std::string::npos) return true;
  return false;
}

// Ctrl-C while the program waits before any run has started (here for the settings' lock, held
// by another process) ends it at once, as it ends any program.
TEST_F(CliGenerate, AnInterruptWhileWaitingBeforeTheRunEndsTheProgram) {
  const std::string projects = home_ + "/projects";
  LockHolder writer(settings_file() + ".lock");
  const std::string err = home_ + "/stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* e = freopen(err.c_str(), "w", stderr);
    (void)e;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "generate", "--engine-dir", kEngines.c_str(),
          video().c_str(), "--projects-root", projects.c_str(), (char*)nullptr);
    _exit(127);
  }
  const auto reached = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waits_for_a_lock(pid) && std::chrono::steady_clock::now() < reached)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(waits_for_a_lock(pid)) << "the program never waited for the lock";
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  pid_t done = 0;
  while ((done = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(done, pid) << "the interrupted program kept waiting";
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGINT);
}

// A photo whose name is not UTF-8 is refused by the inspection, naming it, before a project
// folder exists.
TEST_F(CliGenerate, APhotoNameThatIsNotUtf8IsRefusedBeforeAnythingIsCreated) {
  const std::string photos = home_ + "/photos";
  stdfs::copy(media_ + "/photos", photos);
  stdfs::copy_file(photos + "/img_01.png", photos + "/bad\xff.png");
  const std::string projects = home_ + "/projects";
  auto r = generate({photos, "--projects-root", projects, "--quality", "fast"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("外部进程执行失败：图片序列包含无法读取的文件名：")) << r.err;
  EXPECT_NE(r.err.find("bad\xef\xbf\xbd.png"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(projects));
}

// A record in the command line's registry that names a project outside its projects root (a
// crafted file) is not settled: the foreign project.json is not rewritten, the run goes on, and
// a warning log record names the record (with the log filter letting warnings through; without
// it standard error holds only the progress lines).
TEST_F(CliGenerate, ARecordNamingAProjectOutsideTheRootIsLeftAlone) {
  const std::string projects = home_ + "/projects";
  const std::string foreign = home_ + "/foreign";
  // A run's registry, then edited so that its task, cut off while running, names a copy of its
  // project (published and committed) that lies outside the projects root.
  auto first = generate(
      {video(), "--projects-root", projects, "--quality", "fast", "--frame-sampling-fps", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string records = projects + "/.cli-task-records/tasks.json";
  auto registry = json::parse(read_text(records)).value();
  json::Value& task = registry.find("tasks")->members().at(0).value;
  stdfs::copy(task.find("project_path")->as_string(), foreign, stdfs::copy_options::recursive);
  task.set("status", json::Value(std::string("running")));
  task.set("result", json::Value());
  task.set("project_path", json::Value(foreign));
  std::ofstream(records) << registry.pretty();
  const std::string project_before = read_text(foreign + "/project.json");
  const std::string transaction_before = read_text(foreign + "/work/publish-transaction.json");
  ASSERT_FALSE(transaction_before.empty());

  auto r = generate(
      {video(), "--projects-root", projects, "--quality", "fast", "--frame-sampling-fps", "2"},
      {{"SPDLOG_LEVEL", "warn"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(foreign + "/project.json"), project_before);
  EXPECT_EQ(read_text(foreign + "/work/publish-transaction.json"), transaction_before);
  // One warning record, through the log: no line of the program's own besides it.
  std::string warnings;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("korvanthium: ")) << line;
    if (line.find("outside the projects root") != std::string::npos) warnings += line + "\n";
  }
  EXPECT_NE(warnings.find("[warning]"), std::string::npos) << r.err;
  EXPECT_NE(warnings.find(foreign), std::string::npos) << r.err;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << r.err;
}

// A registry an earlier program wrote in another layout, with a key this one does not know in a
// task that ended long ago: the next generate loads it and writes every record again in its own
// form, the old task kept as it was and the unknown key gone.
TEST_F(CliGenerate, AnEarlierRegistryIsLoadedAndWrittenAgainInFull) {
  const std::string projects = home_ + "/projects";
  auto first = generate(
      {video(), "--projects-root", projects, "--quality", "fast", "--frame-sampling-fps", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string records = projects + "/.cli-task-records/tasks.json";
  json::Value registry = json::parse(read_text(records)).value();
  json::Value& tasks = *registry.find("tasks");
  ASSERT_EQ(tasks.members().size(), 1u);
  json::Value old_task = tasks.members().at(0).value;
  const std::string old_id = "00000001-0000-4000-8000-000000000001";
  old_task.set("task_id", json::Value(old_id));
  old_task.set("status", json::Value(std::string("failed")));
  old_task.set("project_path", json::Value());
  old_task.set("project_id", json::Value());
  old_task.set("result", json::Value());
  const std::string kept = old_task.dump();  // the keys in the file's order
  old_task.set("from_a_later_version", json::Value(true));
  tasks.set(old_id, old_task);
  std::ofstream(records) << registry.dump();  // compact

  auto r = generate(
      {video(), "--projects-root", projects, "--quality", "fast", "--frame-sampling-fps", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_text(records);
  EXPECT_EQ(text.find("from_a_later_version"), std::string::npos) << "an unknown key was kept";
  json::Value after = json::parse(text).value();
  ASSERT_EQ(after.find("tasks")->members().size(), 3u);
  const json::Value* old_after = after.find("tasks")->find(old_id);
  ASSERT_NE(old_after, nullptr);
  EXPECT_EQ(old_after->dump(), kept);
  EXPECT_EQ(text, after.pretty());
}

// Before frames are extracted their size is estimated and checked against the free space where
// they go: a projects root on a small file system (a 1 MiB tmpfs in a mount namespace of the
// child's own) refuses a 100-frame extraction with both figures instead of filling the disk.
TEST_F(CliGenerate, AnExtractionThatCannotFitIsRefusedWithBothFigures) {
  const std::string clip = home_ + "/long.mp4";
  auto made = run_program("/usr/bin/ffmpeg",
                          {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                           "10", "-pix_fmt", "yuv420p", clip});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string projects = home_ + "/small";
  stdfs::create_directories(projects);
  const std::string err = home_ + "/stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", projects.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
      _exit(77);
    FILE* e = freopen(err.c_str(), "w", stderr);
    (void)e;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "generate", "--engine-dir", kEngines.c_str(),
          clip.c_str(), "--quality", "fast", "--frame-sampling-ratio", "1", "--projects-root",
          projects.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string text = read_text(err);
  EXPECT_NE(text.find("外部进程执行失败：磁盘空间不足：预计提取 100 帧约需 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("所在磁盘仅剩 "), std::string::npos) << text;
}

}  // namespace
}  // namespace tz
