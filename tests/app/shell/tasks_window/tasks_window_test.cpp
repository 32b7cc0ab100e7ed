// The main road through the real quintavor window: a short video made by FFmpeg, a generation
// started from the window with the stand-in engines, its stage and percentage followed from
// events, the project in the list; a second run cancelled in its matching and resumed. One
// window session of its own, with a private copy of the engines folder so that the stand-ins'
// mode files of this test touch no other test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "core/process/process.h"
#include "core/records/json.h"
#include "image/test_support.h"
#include "project/settings/settings.h"
#include "shell/window/session.h"
#include "shell/window/webdriver.h"
#include "tls_stub.h"

namespace tz::desktop_testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceHost = "service.maker.test";

// The maker's report service: a receipt for every report, 204 for anything else (statistics,
// which a new install never sends).
testing::StubReply report_service(const testing::StubRequest& r) {
  if (!r.headers.contains("x-quintavor-report")) return testing::http_reply(204);
  auto body = json::parse(r.body);
  const json::Value* id = body ? body->find("reportId") : nullptr;
  return testing::http_reply(
      200, fmt::format(R"({{"reportId":"{}","accepted":true}})", id ? id->as_string() : ""));
}

struct Session {
  stdfs::path root;
  process::Environment env;
  std::unique_ptr<testing::TlsStub> stub;
  std::unique_ptr<WebDriver> driver;
};
Session* g = nullptr;

class TasksWindowSession : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Session();
    g->stub =
        std::make_unique<testing::TlsStub>(std::vector<std::string>{kServiceHost}, report_service);
    SessionOptions options;
    options.own_engines = true;
    options.settings = [](project::AppSettings&) {};
    options.extra_env = {{"TZ_STUB_SERVICE_HOST", kServiceHost},
                         {"TZ_STUB_CA_FILE", g->stub->ca_file().string()},
                         {"TZ_STUB_PORT", std::to_string(g->stub->port())}};
    SessionRoot where;
    ASSERT_NO_FATAL_FAILURE(make_session_root("tasks-window", options, &where));
    g->root = where.root;
    g->env = where.env;
    ASSERT_NO_FATAL_FAILURE(open_window(where, TZ_QUINTAVOR_STUBBED, false, &g->driver));
  }
  void TearDown() override {
    if (!g) return;
    g->driver.reset();
    g->stub.reset();
    remove_session_root({g->root, {}});
    delete g;
    g = nullptr;
  }
};

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new TasksWindowSession);

WebDriver& driver() {
  return *g->driver;
}

// Clicks the first match, waiting for it to appear (a page that is still loading).
void click(std::string_view css) {
  auto e = driver().find(css);
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !e && std::chrono::steady_clock::now() < end; e = driver().find(css))
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(e) << css << ": " << e.error().display();
  ASSERT_TRUE(driver().click(*e)) << css;
}

void type(std::string_view css, const std::string& text) {
  auto e = driver().find(css);
  ASSERT_TRUE(e) << css;
  ASSERT_TRUE(driver().command("POST", fmt::format("/element/{}/clear", *e)));
  json::Value body = json::Value::object();
  body.set("text", json::Value(text));
  ASSERT_TRUE(driver().command("POST", fmt::format("/element/{}/value", *e), body));
}

// An attribute of the first match, or "" when nothing matches.
std::string attribute(std::string_view css, std::string_view name) {
  auto v = driver().execute(
      "const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) "
      "|| '' : '';",
      json::Value::array({json::Value(std::string(css)), json::Value(std::string(name))}));
  return v && v->is_string() ? v->as_string() : "";
}

struct Watched {
  std::set<std::string> stages;
  std::set<std::string> messages;  // what the run said (the progress card's event list)
  std::set<std::string> percents;
  std::vector<int> bar;                     // the bar's value at every look, in order
  bool start_enabled_while_active = false;  // a Start button that took a click during the run
  std::string status;
  std::string error;  // what the screen showed as failing
};

std::string text_of(std::string_view css) {
  auto v = driver().execute(
      "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
      json::Value::array({json::Value(std::string(css))}));
  return v && v->is_string() ? v->as_string() : "";
}

// Watches the progress card until its status is `until` (or the time is up), collecting the
// stages and percentages it showed on the way.
Watched watch_progress(std::string_view until, std::chrono::seconds limit = 240s) {
  Watched w;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    w.status = attribute("[data-testid=task-progress]", "data-status");
    if (auto s = attribute("[data-testid=task-stage]", "data-stage"); !s.empty())
      w.stages.insert(s);
    if (auto p = driver().execute(
            "const e = document.querySelector('[data-testid=task-percent]'); return e ? "
            "e.textContent : '';");
        p && p->is_string() && !p->as_string().empty())
      w.percents.insert(p->as_string());
    if (auto v = attribute("[data-testid=task-progress] [role=progressbar]", "aria-valuenow");
        !v.empty())
      w.bar.push_back(static_cast<int>(std::stod(v) + 0.5));
    if (auto said =
            driver().execute("return [...document.querySelectorAll('[data-testid=task-events] li, "
                             "[data-testid=task-message]')].map(e => e.textContent);");
        said && said->is_array())
      for (const auto& m : said->items())
        if (m.is_string()) w.messages.insert(m.as_string());
    if (w.status == until) break;
    w.error = text_of("[data-testid=generate-error]") + text_of("[data-testid=task-error]");
    // An error ends the watch only with the run: a live run may show a passing error (a
    // cancel that raced the run's own step) and go on to the awaited status.
    const bool live = w.status == "created" || w.status == "starting" || w.status == "running" ||
                      w.status == "cancelling";
    // The run's status and the button in one look: the run may end between two.
    auto enabled = driver().execute(
        "const b = document.querySelector('[data-testid=generate-start]'); "
        "const c = document.querySelector('[data-testid=task-progress]'); "
        "const s = c ? c.getAttribute('data-status') : ''; "
        "return !!b && !b.disabled && ['starting', 'running', 'cancelling'].includes(s);");
    if (enabled && enabled->is_bool() && enabled->as_bool()) w.start_enabled_while_active = true;
    if (!w.error.empty() && !live) break;
    std::this_thread::sleep_for(100ms);
  }
  return w;
}

// Processes whose command line starts in this session's engines folder.
int engines_running() {
  int n = 0;
  const std::string prefix = (g->root / "engines").string();
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.starts_with(prefix)) ++n;
  }
  return n;
}

bool make_video(const stdfs::path& path) {
  return tz::testing::make_lavfi_video(path, "testsrc=size=160x120:rate=10", 3.0, "libx264",
                                       "yuv420p");
}

// Waits until the analysis step has shown its facts (or its error) for the chosen path.
std::string wait_analysis(std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string state;
  while (std::chrono::steady_clock::now() < end) {
    state = attribute("[data-testid=analysis]", "data-state");
    if (state == "ready" || state == "error") break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

// Waits until `script` (returning a string) gives `want`; the last value seen.
std::string wait_script(std::string_view script, std::string_view want,
                        std::chrono::seconds limit = 60s) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto v = driver().execute(script);
    seen = v && v->is_string() ? v->as_string() : "";
    if (seen == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

void start_generation(const stdfs::path& video) {
  click("[data-testid=nav-generate]");
  type("[data-testid=generate-path]", video.string());
  ASSERT_EQ(wait_analysis(), "ready") << text_of("[data-testid=analysis-error]");
  // Start waits while the window still counts an earlier run as going on (the screen learns the
  // end of a run from the task list and its updates): a click on it then would do nothing.
  ASSERT_EQ(wait_script("const b = document.querySelector('[data-testid=generate-start]'); "
                        "return b ? String(!b.disabled) : '';",
                        "true", 30s),
            "true")
      << "Start stayed disabled";
  click("[data-testid=generate-start]");
  // The run's card shows up, or the start said why it did not.
  wait_script(
      "const c = document.querySelector('[data-testid=task-progress]'); "
      "const e = document.querySelector('[data-testid=generate-error]'); "
      "return (c && c.getAttribute('data-status')) || (e && e.textContent) ? 'shown' : '';",
      "shown", 30s);
}

void save_screenshot(std::string_view name);
const stdfs::path& colmap_mode();
void open_detail_of(std::string_view status, std::string_view stem);
void check_finished_logs(bool long_logs = false);

// The lines of the run's list on its card, as shown.
std::vector<std::string> listed_events() {
  std::vector<std::string> out;
  auto listed = driver().execute(
      "return [...document.querySelectorAll('[data-testid=task-events] li')].map(e => "
      "e.textContent);");
  if (listed && listed->is_array())
    for (const auto& line : listed->items())
      if (line.is_string()) out.push_back(line.as_string());
  return out;
}

// The finished list says each step of the run once: no line twice, none left at a count of 0,
// and no step on two lines (a sentence beside the same sentence with its count, "…: 36/36" or
// "… 36/36").
void check_one_line_per_step(const std::vector<std::string>& listed) {
  std::set<std::string> once, steps;
  const std::regex count(R"([\s：:]*\d+/\d+$)");
  for (const std::string& line : listed) {
    EXPECT_TRUE(once.insert(line).second) << "listed twice: " << line;
    EXPECT_FALSE(std::regex_search(line, std::regex(R"( 0/\d+$)")))
        << "a count left at 0: " << line;
    EXPECT_TRUE(steps.insert(std::regex_replace(line, count, "")).second)
        << "one step on two lines: " << line << "\n"
        << ::testing::PrintToString(listed);
  }
}

// The reconstruction of a run on the multi-source road, as that road says it: the mapper's
// sentence, then the images it registered, and no result line of another road's validation.
void check_collection_reconstruction(const std::vector<std::string>& listed) {
  const auto mapping = std::find(listed.begin(), listed.end(), "正在还原拍摄场景");
  ASSERT_NE(mapping, listed.end()) << ::testing::PrintToString(listed);
  EXPECT_TRUE(std::any_of(mapping, listed.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(已注册 \d+ 张图像)"));
  })) << ::testing::PrintToString(listed);
  EXPECT_FALSE(std::any_of(listed.begin(), listed.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(注册 \d+/\d+ 张 · 三维点 \d+)"));
  })) << ::testing::PrintToString(listed);
}

// What the retry option says it does, in the interface's language.
void check_retry_option(bool english) {
  const std::string label = english
                                ? "If training runs out of GPU memory, train once more with fewer "
                                  "splats"
                                : "训练时 GPU 显存不足，自动减少 Splat 数量再训练一次";
  const std::string hint =
      english
          ? "Only running out of GPU memory is retried; a run that fails for any other reason "
            "(a lost graphics device, for one) is not, and can be resumed from its card."
          : "只在显存不足时重试；因其他原因失败（例如显卡设备丢失）的任务不会自动重试，可以在任务"
            "卡片上继续。";
  auto shown = driver().execute(
      "const box = document.querySelector('[data-testid=generate-auto-retry]'); "
      "const hint = document.querySelector('[data-testid=generate-auto-retry-hint]'); "
      "return box && hint ? [box.closest('label').textContent, hint.textContent] : [];");
  ASSERT_TRUE(shown && shown->is_array() && shown->items().size() == 2u);
  EXPECT_EQ(shown->items()[0].as_string(), label);
  EXPECT_EQ(shown->items()[1].as_string(), hint);
}

TEST(TasksWindow, AVideoBecomesACompletedProjectInTheList) {
  auto empty = driver().wait_for_text("[data-testid=projects-empty]",
                                      [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(empty) << empty.error().display() << "\n" << driver().log_text();
  const stdfs::path video = g->root / "walk.mp4";
  ASSERT_TRUE(make_video(video));
  start_generation(video);
  check_retry_option(false);
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error;
  EXPECT_GE(w.stages.size(), 2u) << "the stage followed the run's events";
  EXPECT_GE(w.percents.size(), 2u) << "the percentage followed the run's events";
  EXPECT_TRUE(w.percents.count("100%"));
  // The bar shows the whole run: it never goes back at a change of stage.
  EXPECT_TRUE(std::is_sorted(w.bar.begin(), w.bar.end())) << ::testing::PrintToString(w.bar);
  EXPECT_GE(std::set<int>(w.bar.begin(), w.bar.end()).size(), 2u);
  // A second start cannot be asked for while the run goes on.
  EXPECT_FALSE(w.start_enabled_while_active);
  auto model = driver().wait_for_text(
      "[data-testid=task-model]", [](const std::string& t) { return t.ends_with("final.ply"); });
  ASSERT_TRUE(model) << model.error().display();
  // The finished list says each step of the run once, each counter with its last count: the
  // training preparation that comes back to its steps says them once, and the reconstruction's
  // opening pair (COLMAP's "Initializing with image pair", its step 0) gives way to the images
  // registered.
  const std::vector<std::string> listed = listed_events();
  check_one_line_per_step(listed);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "正在保存生成检查点"), listed.end())
      << ::testing::PrintToString(listed);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(已注册 \d+ 张图像)"));
  })) << ::testing::PrintToString(listed);
  std::this_thread::sleep_for(1s);  // the bar's width transition
  save_screenshot("generate");

  click("[data-testid=nav-projects]");
  auto status = driver().wait_for_text("[data-testid=project-status]",
                                       [](const std::string& t) { return t == "已完成"; });
  ASSERT_TRUE(status) << status.error().display();
  auto ply = driver().wait_for_text("[data-testid=project-model]",
                                    [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(ply);
  EXPECT_TRUE(stdfs::is_regular_file(*ply)) << *ply;
  EXPECT_GT(stdfs::file_size(*ply), 0u);
  auto shot = driver().screenshot_png();
  ASSERT_TRUE(shot);
  std::ofstream(TZ_BINARY_DIR "/quintavor-projects.png", std::ios::binary) << *shot;

  // The finished run's log reads from its first line, and its pages end.
  open_detail_of("completed", "walk");
  check_finished_logs();
}

TEST(TasksWindow, ACancelledRunIsResumedToCompletion) {
  // The stand-in COLMAP's mapper hangs until its process group is ended.
  const stdfs::path mode = g->root / "engines" / "linux" / "colmap" / "bin" / "colmap.mode";
  std::ofstream(mode) << "hang-run=mapper";
  const stdfs::path video = g->root / "second.mp4";
  ASSERT_TRUE(make_video(video));
  start_generation(video);
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (attribute("[data-testid=task-stage]", "data-stage") != "reconstructing" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(attribute("[data-testid=task-stage]", "data-stage"), "reconstructing")
      << text_of("[data-testid=generate-error]") << text_of("[data-testid=task-error]");
  click("[data-testid=task-cancel]");
  Watched cancelled = watch_progress("cancelled", 60s);
  ASSERT_EQ(cancelled.status, "cancelled") << cancelled.error;
  // The engine went with its run: no stand-in mapper is left.
  EXPECT_EQ(engines_running(), 0) << "no stand-in engine is left";

  stdfs::remove(mode);
  click("[data-testid=task-resume]");
  const auto leave = std::chrono::steady_clock::now() + 30s;
  while (attribute("[data-testid=task-progress]", "data-status") == "cancelled" &&
         std::chrono::steady_clock::now() < leave)
    std::this_thread::sleep_for(50ms);
  Watched resumed = watch_progress("completed");
  ASSERT_EQ(resumed.status, "completed") << resumed.error;
  // The card's list goes on from the cancelled run's: a step the resumed run says again is one
  // line, as in a fresh run.
  check_one_line_per_step(listed_events());
  click("[data-testid=nav-projects]");
  // Both projects are listed as completed.
  std::string statuses;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (statuses != "已完成,已完成" && std::chrono::steady_clock::now() < until) {
    auto v = driver().execute(
        "return [...document.querySelectorAll('[data-testid=project-status]')].map(e => "
        "e.textContent).join(',');");
    statuses = v && v->is_string() ? v->as_string() : "";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(statuses, "已完成,已完成");

  // Deleting one asks first, then moves its folder to the trash; the list keeps the other.
  click("[data-testid=project-delete]");
  auto question = driver().wait_for_text("[data-testid=project-delete-confirmation]",
                                         [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(question);
  click("[data-testid=project-delete-confirm]");
  const auto gone = std::chrono::steady_clock::now() + 30s;
  size_t left = 2;
  while (left != 1 && std::chrono::steady_clock::now() < gone) {
    auto rows = driver().find_all("[data-testid=project-status]");
    left = rows ? rows->size() : 0;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, 1u);
  const stdfs::path trashed = g->root / "data" / "Trash" / "files";
  ASSERT_TRUE(stdfs::is_directory(trashed));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(trashed), stdfs::directory_iterator()), 1);
}

// The analysis step shows what the run will do for a video, a 2:1 panorama video and photo
// folders with and without GPS, with the facts FFprobe and the command line's plan give.
TEST(TasksWindow, TheAnalysisStepShowsTheMeasuredFacts) {
  const stdfs::path video = g->root / "facts.mp4";
  ASSERT_TRUE(make_video(video));
  const stdfs::path pano = g->root / "pano.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(pano, "testsrc=size=256x128:rate=10", 1.0, "libx264",
                                            "yuv420p"));
  const stdfs::path tagged = g->root / "tagged", plain = g->root / "plain";
  for (const auto& folder : {tagged, plain}) {
    stdfs::create_directories(folder);
    ASSERT_TRUE(tz::testing::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi",
                                        "-i", "testsrc=size=160x120:rate=10", "-frames:v", "3",
                                        (folder / "photo_%02d.jpg").string()}));
  }
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(
        tz::testing::run_quiet({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=40.1",
                                "-GPSLatitudeRef=N", "-GPSLongitude=3.2", "-GPSLongitudeRef=W",
                                (tagged / fmt::format("photo_{:02}.jpg", i)).string()}));
  // What FFprobe counts and what `korvanthium plan` prints for the same input.
  process::ProcessManager pm;
  process::ProcessSpec count;
  count.program = "/usr/bin/ffprobe";
  count.args = {"-v",
                "error",
                "-select_streams",
                "v:0",
                "-count_frames",
                "-show_entries",
                "stream=nb_read_frames",
                "-of",
                "csv=p=0",
                video.string()};
  auto counted = pm.run(std::move(count));
  ASSERT_TRUE(counted && counted->success);
  process::ProcessSpec plan;
  plan.program = TZ_KORVANTHIUM;
  plan.args = {"--engine-dir", (g->root / "engines").string(), "plan", "--quality", "fast",
               video.string()};
  auto planned = pm.run(std::move(plan));
  ASSERT_TRUE(planned && planned->success) << (planned ? planned->failure_detail() : "");
  auto printed = json::parse(planned->stdout_text);
  ASSERT_TRUE(printed) << planned->stdout_text;

  click("[data-testid=nav-generate]");
  auto choose = [](const stdfs::path& p) {
    type("[data-testid=generate-path]", p.string());
    return wait_analysis();
  };
  ASSERT_EQ(choose(video), "ready") << text_of("[data-testid=analysis-error]");
  EXPECT_EQ(text_of("[data-testid=analysis-total-frames]"),
            counted->stdout_text.substr(0, counted->stdout_text.find_first_of("\r\n")));
  EXPECT_EQ(text_of("[data-testid=analysis-duration]"), "3.00 s");
  EXPECT_EQ(text_of("[data-testid=analysis-plan-frames]"),
            std::to_string(printed->find("estimatedFrames")->as_uint()));
  EXPECT_EQ(attribute("[data-testid=analysis-panorama]", "data-panorama"), "false");
  EXPECT_FALSE(text_of("[data-testid=analysis-estimate]").empty());
  auto shot = driver().screenshot_png();
  ASSERT_TRUE(shot);
  std::ofstream(TZ_BINARY_DIR "/quintavor-analysis.png", std::ios::binary) << *shot;

  ASSERT_EQ(choose(pano), "ready") << text_of("[data-testid=analysis-error]");
  EXPECT_EQ(attribute("[data-testid=analysis-panorama]", "data-panorama"), "true");

  ASSERT_EQ(choose(tagged), "ready") << text_of("[data-testid=analysis-error]");
  EXPECT_EQ(attribute("[data-testid=analysis-facts]", "data-input-type"), "images");
  EXPECT_EQ(text_of("[data-testid=analysis-image-count]"), "3");
  EXPECT_EQ(attribute("[data-testid=analysis-gps]", "data-gps"), "true");
  ASSERT_EQ(choose(plain), "ready") << text_of("[data-testid=analysis-error]");
  EXPECT_EQ(attribute("[data-testid=analysis-gps]", "data-gps"), "false");

  // A file changed between its analysis and the start is refused; nothing starts.
  ASSERT_EQ(choose(video), "ready");
  stdfs::last_write_time(video, stdfs::last_write_time(video) + 10s);
  click("[data-testid=generate-start]");
  auto refused = driver().wait_for_text("[data-testid=generate-error]",
                                        [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_NE(refused->find("素材文件已发生变化，请重新分析后再生成"), std::string::npos) << *refused;
  EXPECT_EQ(text_of("[data-testid=task-progress]"), "");
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> files_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      out[stdfs::relative(e.path(), folder).string()] = tz::testing::read_bytes(e.path());
  return out;
}

// A re-shoot of the project left by the runs above, from the window: the source checked, the new
// video checked against it, the questions answered, the run followed to a new project; the
// source project's files stay byte for byte as they were.
TEST(TasksWindow, AReshootPublishesANewProjectAndLeavesTheSourceAlone) {
  click("[data-testid=nav-projects]");
  auto name = driver().wait_for_text("[data-testid=project-name]",
                                     [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(name) << name.error().display();
  const std::string href = attribute("[data-testid=project-reshoot]", "href");
  ASSERT_FALSE(href.empty());
  const std::string id = href.substr(href.rfind('/') + 1);
  stdfs::path source;
  for (const auto& e : stdfs::directory_iterator(g->root / "projects"))
    if (tz::testing::read_bytes(e.path() / "project.json").find(id) != std::string::npos)
      source = e.path();
  ASSERT_FALSE(source.empty());
  const auto before = files_of(source);

  const stdfs::path more = g->root / "more.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(more, "testsrc2=size=160x120:rate=10", 3.0, "libx264",
                                            "yuv420p"));
  click("[data-testid=project-reshoot]");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (attribute("[data-testid=reshoot-source]", "data-eligible").empty() &&
         text_of("[data-testid=reshoot-error]").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(attribute("[data-testid=reshoot-source]", "data-eligible"), "true")
      << text_of("[data-testid=reshoot-error]") << text_of("[data-testid=reshoot-not-eligible]");
  type("[data-testid=reshoot-path]", more.string());
  click("[data-testid=reshoot-inspect]");
  while (attribute("[data-testid=reshoot-input]", "data-compatible").empty() &&
         text_of("[data-testid=reshoot-error]").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(attribute("[data-testid=reshoot-input]", "data-compatible"), "true")
      << text_of("[data-testid=reshoot-error]") << text_of("[data-testid=reshoot-incompatible]");
  click("[data-testid=reshoot-start]");
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error << text_of("[data-testid=reshoot-error]");
  // Its list says each step once, and its reconstruction as the road it takes says it.
  const std::vector<std::string> listed = listed_events();
  check_one_line_per_step(listed);
  check_collection_reconstruction(listed);
  // The list opened and brought into view, the bar's width transition over.
  ASSERT_TRUE(driver().execute(
      "const d = document.querySelector('[data-testid=task-events]').closest('details'); "
      "d.open = true; d.scrollIntoView({block: 'start'});"));
  std::this_thread::sleep_for(1s);
  save_screenshot("reshoot-list");

  click("[data-testid=nav-projects]");
  const std::string wanted = *name + "_补拍";
  std::string names;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (names.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto v = driver().execute(
        "return [...document.querySelectorAll('[data-testid=project-name]')].map(e => "
        "e.textContent).join(',');");
    names = v && v->is_string() ? v->as_string() : "";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(names.find(wanted), std::string::npos) << names;
  EXPECT_TRUE(files_of(source) == before) << "the source project's files changed";
}

// A photo folder's run from the window: its finished list says each step once, with the
// reconstruction's result, and its log reads from its first line.
TEST(TasksWindow, APhotoFolderRunSaysEachStepOnce) {
  stdfs::remove(colmap_mode());
  const stdfs::path folder = g->root / "garden";
  stdfs::create_directories(folder);
  ASSERT_TRUE(tz::testing::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi",
                                      "-i", "testsrc=size=160x120:rate=10", "-frames:v", "8",
                                      (folder / "photo_%02d.jpg").string()}));
  start_generation(folder);
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error;
  const std::vector<std::string> listed = listed_events();
  check_one_line_per_step(listed);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(注册 \d+/\d+ 张 · 三维点 \d+)"));
  })) << ::testing::PrintToString(listed);
  open_detail_of("completed", "garden");
  check_finished_logs();
}

void save_screenshot(std::string_view name) {
  auto shot = driver().screenshot_png();
  ASSERT_TRUE(shot) << shot.error().display();
  std::ofstream(stdfs::path(TZ_BINARY_DIR) / fmt::format("quintavor-{}.png", name),
                std::ios::binary)
      << *shot;
}

const stdfs::path& colmap_mode() {
  static const stdfs::path mode = g->root / "engines" / "linux" / "colmap" / "bin" / "colmap.mode";
  return mode;
}

// Opens the detail of the listed project named after `stem` ("{time}_{stem}") whose status is
// `status`.
void open_detail_of(std::string_view status, std::string_view stem) {
  click("[data-testid=nav-projects]");
  const std::string script = fmt::format(
      "const row = [...document.querySelectorAll('li[data-status={}]')].find(r => "
      "r.querySelector('[data-testid=project-name]').textContent.endsWith('_{}')); "
      "if (!row) {{ document.querySelector('[data-testid=projects-refresh]').click(); return ''; }}"
      " row.querySelector('[data-testid=project-detail]').click(); return 'opened';",
      status, stem);
  ASSERT_EQ(wait_script(script, "opened"), "opened")
      << "no project " << stem << " " << status << "; listed: "
      << driver()
             .execute(
                 "return [...document.querySelectorAll('li[data-status]')].map(r => "
                 "r.getAttribute('data-status') + ' ' + "
                 "r.querySelector('[data-testid=project-name]').textContent).join(', ');")
             .value_or(json::Value(""))
             .dump();
  auto detail = driver().find("[data-testid=project-detail]");
  ASSERT_TRUE(detail);
}

// Gives the window that size and waits until the page has it.
void resize_window(int width, int height) {
  json::Value rect = json::Value::object();
  rect.set("width", width);
  rect.set("height", height);
  ASSERT_TRUE(driver().command("POST", "/window/rect", rect));
  const std::string want = fmt::format("{}x{}", width, height);
  EXPECT_EQ(wait_script("return window.innerWidth + 'x' + window.innerHeight;", want, 30s), want);
}

// Calls the page API from the page: its answer, or null when it failed.
json::Value page_invoke(std::string_view command, const json::Value& args) {
  auto r = driver().execute_async(
      fmt::format("const done = arguments[arguments.length - 1]; "
                  "window.__QUINTAVOR__.invoke({}, {}).then(done, () => done(null));",
                  json::Value(std::string(command)).dump(), args.dump()));
  return r ? *r : json::Value();
}

// The log view's entries on show: source and text (the "[source] " before it and the line end
// after it taken off).
std::vector<std::pair<std::string, std::string>> log_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  auto shown = driver().execute(
      "return [...document.querySelectorAll('[data-testid=task-logs-entry]')].map(e => "
      "[e.getAttribute('data-source'), e.textContent]);");
  if (!shown || !shown->is_array()) return out;
  for (const auto& e : shown->items()) {
    std::string source = e.items().at(0).as_string(), text = e.items().at(1).as_string();
    const std::string head = "[" + source + "] ";
    if (text.starts_with(head)) text = text.substr(head.size());
    if (text.ends_with('\n')) text.pop_back();
    out.emplace_back(std::move(source), std::move(text));
  }
  return out;
}

// The lines of the run's part of a registered log (for an activity journal its events: not its
// header, footer, heartbeats or samples), and whether the file is longer than a page holds.
std::pair<size_t, bool> run_lines(const json::Value& log) {
  std::ifstream file(log.find("path")->as_string(), std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const json::Value* start = log.find("start");
  const json::Value* end = log.find("end");
  const size_t from = start && start->is_number() ? static_cast<size_t>(start->as_uint()) : 0;
  const size_t to = end && end->is_number() ? static_cast<size_t>(end->as_uint()) : whole.size();
  std::istringstream in(whole.substr(std::min(from, whole.size()), to - std::min(from, to)));
  size_t lines = 0, raw_lines = 0, bytes = 0;
  for (std::string line; std::getline(in, line);) {
    ++raw_lines;
    bytes += line.size() + 1;
    if (!log.find("activity")) {
      ++lines;
      continue;
    }
    auto e = json::parse(line);
    const json::Value* kind = e ? e->find("kind") : nullptr;
    if (kind && kind->as_string() != "heartbeat" && kind->as_string() != "runtime") ++lines;
  }
  return {lines, raw_lines > 500 || bytes > 131072};
}

// The project detail on show holds a finished run. Its log view reads each source from its
// first line: the first page and those "Next page" opens hold, together, every line of each
// log once (the run's events of the activity journal, every line of an engine's log); "Next
// page" is offered only while there is more, each page it opens shows lines, and the pages end.
// `long_logs`: some log of the run is longer than a page.
void check_finished_logs(bool long_logs) {
  auto shown = driver().wait_for_text("[data-testid=task-logs-text]",
                                      [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(shown) << shown.error().display() << text_of("[data-testid=task-logs-error]");
  EXPECT_EQ(text_of("[data-testid=task-logs-error]"), "");
  // The task of the detail, and its run's registered logs.
  json::Value tasks = page_invoke("get_shared_tasks", json::Value::object());
  ASSERT_TRUE(tasks.is_array()) << tasks.dump();
  const json::Value* logs = nullptr;
  auto hash = driver().execute("return location.hash;");
  ASSERT_TRUE(hash && hash->is_string());
  const std::string detail_hash = hash->as_string();
  for (const auto& t : tasks.items()) {
    const json::Value* project = t.find("project_id");
    if (!project || !project->is_string() || !detail_hash.ends_with(project->as_string())) continue;
    for (const auto& run : t.find("runs")->items())
      if (run.find("run_id")->dump() == t.find("run_id")->dump()) logs = run.find("logs");
  }
  ASSERT_TRUE(logs && logs->is_object()) << "no registered logs for " << detail_hash;
  std::map<std::string, size_t> read;          // lines shown so far, by source
  std::map<std::string, std::string> opening;  // the first page's text, by source
  auto take_page = [&](bool first) {
    for (const auto& [source, text] : log_entries()) {
      read[source] += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      if (first) opening[source] += text;
    }
  };
  take_page(true);
  ASSERT_FALSE(read.empty());
  if (long_logs) save_screenshot("detail-real-run-first-page");
  EXPECT_TRUE(text_of("[data-testid=task-logs]").find("超出了一页") == std::string::npos);
  int page = 1;
  while (driver().find("[data-testid=task-logs-next]")) {
    ASSERT_EQ(attribute("[data-testid=task-logs]", "data-has-more"), "true")
        << "Next page offered with nothing more to read";
    ASSERT_LT(page, 40) << "the pages do not end";
    click("[data-testid=task-logs-next]");
    const std::string want = fmt::format("第 {} 页", ++page);
    ASSERT_EQ(wait_script("const e = document.querySelector('[data-testid=task-logs-page]'); "
                          "return e ? e.textContent : '';",
                          want),
              want);
    EXPECT_FALSE(log_entries().empty()) << "page " << page << " shows no lines";
    EXPECT_EQ(text_of("[data-testid=task-logs-error]"), "");
    take_page(false);
  }
  EXPECT_EQ(attribute("[data-testid=task-logs]", "data-has-more"), "false");
  bool any_long = false;
  for (const auto& member : logs->members()) {
    const std::string& source = member.key;
    const auto [lines, long_log] = run_lines(member.value);
    any_long = any_long || long_log;
    if (lines == 0) continue;
    EXPECT_EQ(read[source], lines) << source << " is not read from its first line to its last ("
                                   << (long_log ? "longer" : "shorter") << " than a page); "
                                   << "its first page opens with:\n"
                                   << opening[source].substr(0, 300);
  }
  if (long_logs) {
    EXPECT_TRUE(any_long) << "no log of the run is longer than a page";
    EXPECT_GE(page, 2);
  }
}

TEST(TasksWindow, AFailedRunShowsItsTextAndPagesThroughItsLogs) {
  std::ofstream(colmap_mode()) << "fail-run=mapper";
  const stdfs::path video = g->root / "third.mp4";
  ASSERT_TRUE(make_video(video));
  start_generation(video);
  Watched w = watch_progress("failed", 120s);
  stdfs::remove(colmap_mode());
  ASSERT_EQ(w.status, "failed") << w.error;
  const std::string shown = text_of("[data-testid=task-error]");
  EXPECT_FALSE(shown.empty());
  EXPECT_NE(shown.front(), '{') << "the user-facing text, never raw JSON: " << shown;

  // "Send a report": the screen shows the draft, and the service receives exactly that.
  click("[data-testid=report-prepare]");
  auto draft_text = driver().wait_for_text("[data-testid=report-draft]",
                                           [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(draft_text) << draft_text.error().display();
  auto draft = json::parse(*draft_text);
  ASSERT_TRUE(draft) << *draft_text;
  EXPECT_TRUE(g->stub->requests().empty()) << "nothing leaves before the user sends it";
  // The button stands below the long draft: brought to the middle of the view first.
  ASSERT_TRUE(driver().execute(
      "document.querySelector('[data-testid=report-send]').scrollIntoView({block: 'center'});"));
  click("[data-testid=report-send]");
  auto sent = driver().wait_for_text("[data-testid=report-sent]",
                                     [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(sent) << sent.error().display() << " " << text_of("[data-testid=report-error]")
                    << " stub saw " << g->stub->request_count() << " button "
                    << text_of("[data-testid=report-send]");
  auto requests = g->stub->requests();
  ASSERT_EQ(requests.size(), 1u) << "one report, and no statistics from a new install";
  EXPECT_EQ(requests[0].headers["x-quintavor-report"], "diagnostic-v1");
  auto received = json::parse(requests[0].body);
  ASSERT_TRUE(received) << requests[0].body;
  EXPECT_EQ(received->dump(), draft->dump());

  open_detail_of("failed", "third");
  auto error = driver().wait_for_text("[data-testid=project-detail] [data-testid=task-error]",
                                      [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(error) << error.error().display();
  EXPECT_EQ(text_of("[data-testid=project-detail] [data-testid=task-error]"), shown);
  auto first = driver().wait_for_text("[data-testid=task-logs-entry]",
                                      [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(first) << "the failed run's registered logs: " << first.error().display();
  EXPECT_EQ(text_of("[data-testid=task-logs-error]"), "");
  save_screenshot("detail");
  // At 1280 x 720 too, the failed run's log reads from its first line and its pages end.
  ASSERT_NO_FATAL_FAILURE(resize_window(1280, 720));
  ASSERT_TRUE(driver().reload());
  check_finished_logs();
  resize_window(1500, 850);
}

TEST(TasksWindow, AGenerationOfTheCommandLineHoldsTheWindowBack) {
  std::ofstream(colmap_mode()) << "hang-run=mapper";
  const stdfs::path video = g->root / "cli.mp4";
  ASSERT_TRUE(make_video(video));
  process::ProcessManager processes;
  std::thread cli([&] {
    process::ProcessSpec spec;
    spec.program = TZ_KORVANTHIUM;
    spec.args = {"generate", video.string(), "--quality", "fast"};
    (void)processes.run_with_environment(spec, g->env);
  });
  struct Stop {
    process::ProcessManager& p;
    std::thread& t;
    ~Stop() {
      p.cancel();
      if (t.joinable()) t.join();
    }
  } stop{processes, cli};

  // The command line's project shows as running while it generates.
  click("[data-testid=nav-projects]");
  const std::string running =
      "const e = document.querySelector('li[data-status=running]'); "
      "if (!e) { document.querySelector('[data-testid=projects-refresh]').click(); return ''; } "
      "return 'running';";
  ASSERT_EQ(wait_script(running, "running", 120s), "running");
  // Deleting it is refused, and its folder stays.
  click("li[data-status=running] [data-testid=project-delete]");
  click("li[data-status=running] [data-testid=project-delete-confirm]");
  auto refused = driver().wait_for_text("li[data-status=running] [role=alert]",
                                        [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_EQ(*refused, "外部进程执行失败：任务运行期间不能删除项目");

  // A start from the window is refused at once, and keeps the task it created.
  auto listed_before = driver().execute_async(
      "const done = arguments[arguments.length - 1]; "
      "window.__QUINTAVOR__.invoke('get_shared_tasks').then(t => done(t.length), e => done(-1));");
  ASSERT_TRUE(listed_before && listed_before->is_number());
  start_generation(video);
  auto busy = driver().wait_for_text("[data-testid=generate-error]",
                                     [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_EQ(*busy, "已有任务正在运行");
  auto listed_after = driver().execute_async(
      "const done = arguments[arguments.length - 1]; "
      "window.__QUINTAVOR__.invoke('get_shared_tasks').then(t => done(t.length), e => done(-1));");
  ASSERT_TRUE(listed_after && listed_after->is_number());
  EXPECT_EQ(listed_after->as_double(), listed_before->as_double() + 1);

  processes.cancel();
  cli.join();
  stdfs::remove(colmap_mode());
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (engines_running() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engines_running(), 0);

  // The stop ended the command line (SIGTERM ends it as any program, its COLMAP with it) and
  // abandoned its run: the project shows as interrupted. The window has no task of it: it
  // adopts the project from the catalogue and continues it from its checkpoints.
  open_detail_of("interrupted", "cli");
  click("[data-testid=detail-resume]");
  Watched w = watch_progress("completed", 120s);
  ASSERT_EQ(w.status, "completed") << w.error << text_of("[data-testid=detail-error]");
}

// The quintavor process of this session (either build).
pid_t program_pid() {
  return desktop_testing::program_pid({g->root, {}});
}

TEST(TasksWindow, AKilledProgramsRunIsInterruptedAndResumedFromTheWindow) {
  const stdfs::path video = stdfs::path(TZ_BINARY_DIR) / "sample-scene" / "orbit.mp4";
  if (::access("/usr/bin/colmap", X_OK) != 0) GTEST_SKIP() << "Debian's colmap is not installed";
  ASSERT_TRUE(stdfs::is_regular_file(video)) << "the build renders " << video;
  // The planner switch is changed before the kill and must survive it.
  click("[data-testid=nav-settings]");
  auto planner = driver().find("[data-testid=settings-planner]");
  ASSERT_TRUE(planner);
  ASSERT_EQ(wait_script("return String(document.querySelector('[data-testid=settings-planner]')"
                        ".disabled);",
                        "false"),
            "false");
  const std::string before = wait_script(
      "return String(document.querySelector('[data-testid=settings-planner]').checked);", "true");
  ASSERT_EQ(before, "true");
  click("[data-testid=settings-planner]");
  ASSERT_TRUE(driver().wait_for_text("[data-testid=settings-saved]",
                                     [](const std::string& t) { return !t.empty(); }));

  struct ModeReset {
    ~ModeReset() { stdfs::remove(colmap_mode()); }
  } reset;
  // Real structure from motion; the matcher waits so that the kill lands in matching.
  std::ofstream(colmap_mode()) << "real,hang-run=sequential_matcher,hang-run=exhaustive_matcher";
  start_generation(video);
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (attribute("[data-testid=task-stage]", "data-stage") != "matching" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(attribute("[data-testid=task-stage]", "data-stage"), "matching")
      << text_of("[data-testid=generate-error]") << text_of("[data-testid=task-error]");
  // The bar's figure the moment before the kill: the interrupted card shows at least that much.
  const std::string shown_before = text_of("[data-testid=task-percent]");
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)driver().end_session();
  const auto gone = std::chrono::steady_clock::now() + 30s;
  while ((program_pid() != 0 || engines_running() > 0) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engines_running(), 0) << "no engine outlives the killed program";

  std::ofstream(colmap_mode()) << "real";
  auto session = driver().new_session(TZ_QUINTAVOR, {"--automation"});
  ASSERT_TRUE(session) << session.error().display() << "\n" << driver().log_text();
  open_detail_of("interrupted", "orbit");
  {
    const std::string after = wait_script(
        "const e = document.querySelector('[data-testid=task-percent]'); return e ? "
        "e.textContent : '';",
        shown_before, 10s);
    ASSERT_FALSE(shown_before.empty());
    EXPECT_GE(std::stoi(after.empty() ? "0" : after), std::stoi(shown_before))
        << "before the kill " << shown_before << ", after the restart " << after;
  }
  // The card says why the run stopped and what Resume does.
  EXPECT_NE(text_of("[data-testid=task-interrupted]").find("程序在这个任务运行期间停止了"),
            std::string::npos)
      << text_of("[data-testid=task-progress]");
  const std::string interrupted_run = attribute("[data-testid=task-logs]", "data-run");
  click("[data-testid=task-resume]");  // an interrupted run can be resumed
  const auto leave = std::chrono::steady_clock::now() + 30s;
  while (attribute("[data-testid=task-progress]", "data-status") == "interrupted" &&
         std::chrono::steady_clock::now() < leave)
    std::this_thread::sleep_for(50ms);
  // The resumed run's log view, once it shows the new run: what it holds then.
  auto shown_text = [] {
    size_t n = 0;
    for (const auto& [source, text] : log_entries()) n += text.size();
    return n;
  };
  ASSERT_EQ(wait_script(fmt::format("const e = document.querySelector('[data-testid=task-logs]'); "
                                    "const r = e ? e.getAttribute('data-run') : ''; "
                                    "return r && r !== {} ? 'new' : '';",
                                    json::Value(interrupted_run).dump()),
                        "new", 60s),
            "new")
      << "the log view did not turn to the resumed run";
  const size_t early = shown_text();
  Watched w = watch_progress("completed", 300s);
  stdfs::remove(colmap_mode());
  ASSERT_EQ(w.status, "completed") << w.error;
  // The resumed run's bar starts where the interrupted one stopped and never goes back.
  ASSERT_FALSE(w.bar.empty());
  EXPECT_GE(*std::min_element(w.bar.begin(), w.bar.end()), std::stoi(shown_before))
      << "the bar went back across the resume";
  EXPECT_TRUE(std::is_sorted(w.bar.begin(), w.bar.end())) << "the bar went back";
  // The finished stages were reused, not redone.
  std::string said;
  for (const auto& m : w.messages) said += m + "\n";
  EXPECT_TRUE(said.find("帧检查点") != std::string::npos) << said;
  EXPECT_NE(said.find("已复用特征提取检查点"), std::string::npos) << said;
  // The card's list holds both runs and says each step once, as a fresh run's does.
  check_one_line_per_step(listed_events());
  auto model = driver().wait_for_text(
      "[data-testid=task-model]", [](const std::string& t) { return t.ends_with("final.ply"); });
  ASSERT_TRUE(model) << model.error().display();
  const std::string ply = model->substr(model->find('/'));
  ASSERT_TRUE(stdfs::is_regular_file(ply)) << ply;
  std::ifstream in(ply, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), 64);
  EXPECT_TRUE(head.starts_with("ply\nformat binary_little_endian 1.0\n")) << head;
  // The running task's log view followed the run's new lines on its first page.
  {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (shown_text() <= early && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    EXPECT_GT(shown_text(), early) << "the log view did not follow the run";
    EXPECT_EQ(text_of("[data-testid=task-logs-page]"), "第 1 页");
  }
  // The finished run's log, reopened at 1280 x 720, reads from its first line and its pages
  // (a real COLMAP's long log among them) end.
  {
    ASSERT_NO_FATAL_FAILURE(resize_window(1280, 720));
    ASSERT_TRUE(driver().reload());
    check_finished_logs(true);
    save_screenshot("detail-real-run");
    resize_window(1500, 850);
  }

  // The planner switch survived the kill and the restart.
  click("[data-testid=nav-settings]");
  EXPECT_EQ(wait_script("const e = document.querySelector('[data-testid=settings-planner]'); "
                        "return e && !e.disabled ? String(e.checked) : '';",
                        "false"),
            "false");
}

TEST(TasksWindow, ADamagedSettingsFileIsKeptAndNamed) {
  const stdfs::path file = g->root / "data" / "Korvanthium" / "settings.json";
  const std::string damaged = "{\"schemaVersion\": 2, \"projectsRoot\": ";
  std::ofstream(file, std::ios::trunc) << damaged;
  click("[data-testid=nav-projects]");
  click("[data-testid=nav-settings]");
  auto notice = driver().wait_for_text("[data-testid=settings-damaged]",
                                       [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(notice) << notice.error().display();
  const size_t at = notice->find(file.string() + ".corrupt-");
  ASSERT_NE(at, std::string::npos) << *notice;
  std::ifstream in(notice->substr(at));
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, damaged);
  // The MCP server's heading stands inside its card, as every card of the screen has its own.
  auto inside = driver().execute(
      "const h = document.querySelector('[data-testid=mcp-title]');"
      "const c = h && h.closest('.card');"
      "if (!c) return 'no card around the heading';"
      "const a = h.getBoundingClientRect(), b = c.getBoundingClientRect();"
      "return a.top >= b.top && a.bottom <= b.bottom && a.left >= b.left && a.right <= b.right"
      "  ? 'inside' : JSON.stringify([a, b]);");
  ASSERT_TRUE(inside && inside->is_string());
  EXPECT_EQ(inside->as_string(), "inside");
  save_screenshot("settings");
}

TEST(TasksWindow, SeveralDroppedMaterialsMakeOneTask) {
  stdfs::remove(colmap_mode());  // the stand-ins' ordinary mode, whatever a case before left
  const stdfs::path a = g->root / "left.mp4", b = g->root / "right.mp4";
  ASSERT_TRUE(make_video(a));
  ASSERT_TRUE(make_video(b));
  click("[data-testid=nav-generate]");
  auto form = driver().find("[data-testid=new-generation]");
  ASSERT_TRUE(form);
  // The shell hands dropped files to the page as a URI list.
  auto dropped = driver().execute(
      "const data = new DataTransfer(); data.setData('text/uri-list', arguments[0]); "
      "document.querySelector('[data-testid=new-generation]').dispatchEvent("
      "new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true})); "
      "return document.querySelectorAll('[data-testid=generate-materials] li').length;",
      json::Value::array(
          {json::Value(fmt::format("file://{}\r\nfile://{}\r\n", a.string(), b.string()))}));
  ASSERT_TRUE(dropped) << dropped.error().display();
  auto listed = driver().wait_for_text("[data-testid=generate-materials]",
                                       [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(listed) << listed.error().display();
  click("[data-testid=generate-start]");
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error;
  const std::vector<std::string> said = listed_events();
  check_one_line_per_step(said);
  check_collection_reconstruction(said);
}

// A published model removed by hand: the reopened window shows the project as interrupted, never
// as completed without a model, with the text that points at the recovery and a resume that
// trains and publishes the model again.
TEST(TasksWindow, AModelRemovedByHandIsShownInterrupted) {
  const stdfs::path video = g->root / "removed.mp4";
  ASSERT_TRUE(make_video(video));
  start_generation(video);
  // The model of this run, not of the run the card showed before it.
  auto model = driver().wait_for_text(
      "[data-testid=task-model]",
      [](const std::string& t) {
        return t.ends_with("final.ply") && t.find("_removed_") != std::string::npos;
      },
      240s);
  ASSERT_TRUE(model) << model.error().display() << " " << text_of("[data-testid=task-model]");
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error;
  const stdfs::path ply = model->substr(model->find('/'));
  ASSERT_TRUE(stdfs::remove(ply)) << ply;

  (void)driver().end_session();
  // The program has ended before the next one starts: a second instance would hand itself over
  // to the first and leave.
  const auto gone = std::chrono::steady_clock::now() + 90s;
  while (program_pid() != 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(program_pid(), 0) << "the program did not end with its session";
  auto session = driver().new_session(TZ_QUINTAVOR, {"--automation"});
  ASSERT_TRUE(session) << session.error().display() << "\n" << driver().log_text();
  open_detail_of("interrupted", "removed");
  auto shown = driver().wait_for_text("[data-testid=task-error]", [](const std::string& t) {
    return t.find("项目产物当前不可访问，可以使用现有恢复入口检查并修复") != std::string::npos;
  });
  EXPECT_TRUE(shown) << text_of("[data-testid=task-error]");
  // In English the detail says the same; the list's card says it too, not that the program was
  // closed.
  click("[data-testid=language-switch]");
  auto english = driver().wait_for_text("[data-testid=task-error]", [](const std::string& t) {
    return t.find("The project's files cannot be reached just now") != std::string::npos;
  });
  EXPECT_TRUE(english) << text_of("[data-testid=task-error]");
  click("[data-testid=nav-projects]");
  EXPECT_EQ(wait_script("const row = [...document.querySelectorAll('li[data-status=interrupted]')]"
                        ".find(r => r.querySelector('[data-testid=project-name]').textContent"
                        ".endsWith('_removed')); const w = row && "
                        "row.querySelector('[data-testid=project-why]'); return w ? w.textContent "
                        ": '';",
                        "The project's files cannot be reached just now; check and repair them "
                        "with the existing recovery actions"),
            "The project's files cannot be reached just now; check and repair them with the "
            "existing recovery actions");
  click("[data-testid=language-switch]");
  open_detail_of("interrupted", "removed");
  EXPECT_FALSE(stdfs::exists(ply)) << "nothing is made up in its place";

  // The repair: a resume trains the model again and publishes it where it was.
  click("[data-testid=task-resume]");
  const auto leave = std::chrono::steady_clock::now() + 30s;
  while (attribute("[data-testid=task-progress]", "data-status") == "interrupted" &&
         std::chrono::steady_clock::now() < leave)
    std::this_thread::sleep_for(50ms);
  Watched repaired = watch_progress("completed");
  ASSERT_EQ(repaired.status, "completed") << repaired.error;
  EXPECT_TRUE(stdfs::is_regular_file(ply)) << ply;
}

// True when the text holds a CJK character or full-width punctuation (U+3000-U+9FFF,
// U+FF00-U+FFEF).
bool has_cjk(const std::string& text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xF0) != 0xE0) continue;
    const char32_t c = ((b & 0x0F) << 12) |
                       ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  }
  return false;
}

// A run followed in English says everything in English, its engines' own lines left in the
// logs; its end is said once and its card opens the model; the project's tile shows the initial
// of its name.
TEST(TasksWindow, InEnglishARunSpeaksEnglishAndItsCardOpensTheModel) {
  stdfs::remove(colmap_mode());
  click("[data-testid=language-switch]");
  auto english = driver().wait_for_text("[data-testid=nav-generate]",
                                        [](const std::string& t) { return !has_cjk(t); });
  ASSERT_TRUE(english) << english.error().display();
  const stdfs::path video = g->root / "orchard.mp4";
  ASSERT_TRUE(make_video(video));
  start_generation(video);
  check_retry_option(true);
  // Followed from the start of this run, not from the card of the run before it.
  auto model = driver().wait_for_text(
      "[data-testid=task-model]",
      [](const std::string& t) { return t.find("_orchard_") != std::string::npos; }, 240s);
  ASSERT_TRUE(model) << model.error().display();
  Watched w = watch_progress("completed");
  ASSERT_EQ(w.status, "completed") << w.error;
  ASSERT_FALSE(w.messages.empty());
  for (const std::string& m : w.messages) {
    EXPECT_FALSE(has_cjk(m)) << m;
    // No engine's raw line: COLMAP's and FFmpeg's own words stay in the logs.
    EXPECT_EQ(m.find("Matching image ["), std::string::npos) << m;
    EXPECT_EQ(m.find("[swscaler"), std::string::npos) << m;
    EXPECT_EQ(m.find("[ResolutionPlan]"), std::string::npos) << m;
    // An engine's start is the logs' business, not the card's.
    EXPECT_EQ(m.find("Process started"), std::string::npos) << m;
  }
  for (const std::string& s : w.stages) EXPECT_FALSE(has_cjk(s)) << s;
  EXPECT_EQ(text_of("[data-testid=task-progress] h2"), "Completed");
  // The finished run's list keeps the reconstruction's result among the training's steps.
  auto listed = driver().execute(
      "return [...document.querySelectorAll('[data-testid=task-events] li')].map(e => "
      "e.textContent).join('\\n');");
  ASSERT_TRUE(listed && listed->is_string());
  // The result line itself, which the updates alone may never carry (each keeps only the newest
  // event of its kind since the one before, and the next stage starts right after it).
  EXPECT_TRUE(std::regex_search(
      listed->as_string(), std::regex(R"((^|\n)Registered \d+/\d+ images · \d+ 3D points(\n|$))")))
      << listed->as_string();

  click("[data-testid=task-view-model]");
  auto hash = driver().execute("return window.location.hash;");
  ASSERT_TRUE(hash && hash->is_string());
  EXPECT_TRUE(hash->as_string().starts_with("#/viewer/")) << hash->as_string();

  click("[data-testid=nav-projects]");
  auto initials = driver().wait_for_text("[data-testid=project-list]",
                                         [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(initials);
  auto shown = driver().execute(
      "return [...document.querySelectorAll('[data-testid=project-initial]')].map(e => "
      "e.textContent);");
  ASSERT_TRUE(shown && shown->is_array());
  bool orchard = false;
  for (const auto& i : shown->items()) {
    ASSERT_TRUE(i.is_string());
    EXPECT_FALSE(i.as_string().empty() || (i.as_string()[0] >= '0' && i.as_string()[0] <= '9'))
        << "a tile's initial comes from the project's name, not from its date: " << i.as_string();
    orchard = orchard || i.as_string() == "O";
  }
  EXPECT_TRUE(orchard);

  // The project's detail and its log pages are in English too; the run's sentences keep their
  // own separators (a lone "/" is no path).
  open_detail_of("completed", "orchard");
  auto logs = driver().wait_for_text("[data-testid=task-logs-text]",
                                     [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(logs) << logs.error().display();
  const std::string detail = text_of("[data-testid=project-detail]");
  EXPECT_FALSE(has_cjk(detail)) << detail;
  if (const size_t at = detail.find("candidate frames"); at != std::string::npos) {
    EXPECT_EQ(detail.substr(at, 21), "candidate frames / up") << detail.substr(at, 80);
  }
  click("[data-testid=language-switch]");  // back to zh-CN for whatever follows
}

}  // namespace
}  // namespace tz::desktop_testing
