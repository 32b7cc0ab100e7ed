// The export commands through the IPC command table, over a registered project on disk.
#include "app/exports/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/commands/table.h"
#include "app/exports/event_log.h"
#include "app/registered_project.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"
#include "core/threads/job.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/test_env.h"
#include "splat/peer/reader.h"
#include "splat/ply/ply.h"

namespace tz::app::exports {
namespace {

namespace stdfs = std::filesystem;
using bus::Answer;

// Lays the Gaussians on a grid ten wide with a step of 0.1, so that no two share a position: row
// 37 sits at x 0.7, y 0.3. The row count given here is the splat count the exports must report
// later.
std::string model_ply(uint32_t rows) {
  return tz::testing::gaussian_ply(rows, [](uint32_t i) {
    tz::testing::GaussianRow row{};
    row[0] = static_cast<float>(i % 10) * 0.1f;
    row[1] = static_cast<float>(i / 10) * 0.1f;
    row[10] = 1.0f;
    return row;
  });
}

// Opens in binary mode, so that the PLY and MP4 bytes compare exactly. A file that cannot be
// opened reads as an empty string, not as an error.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The camera of an offline page.
const char* kView =
    R"({"target":[0,0,0],"yaw":30,"pitch":20,"distance":5,"horizontalFrameOffset":0,)"
    R"("projection":0,"orthoHeight":2,"fov":60,"nearClip":0.1,"farClip":100})";

// Sends commands through the real command table as the page would, and turns each asynchronous
// reply into a return value. The preview and the exports are process-wide objects that outlive a
// case, so SetUp and TearDown bracket every case by resetting the preview and by attaching and
// detaching the event sink.
class Exports : public project::testing::TempHome {
 protected:
  // The base class goes first, because the project folder and the resources are laid out under its
  // home and dir. The project gets 100 Gaussians, the number behind the counts and bitmap sizes
  // expected in the cases that use it.
  void SetUp() override {
    TempHome::SetUp();
    editor::desktop_preview().page_loaded();  // no reservation of an earlier case
    folder = home / "Documents" / "Quintavor" / "scan";
    id = make(folder, 100);
    resources = dir / "resources";
    // The script holds quotes and a tag on purpose: the HTML export has to carry it in a form that
    // cannot mix with the page's own markup.
    write(resources / "html-viewer" / "runtime.js", "window.__viewer = 'ok <b>';\n");
    desktop_exports().set_events(&events);
    desktop_exports().set_resource_dir(resources);
  }
  // The sink must be taken off before the fixture goes, since `events` is a member of it and
  // desktop_exports() would keep a pointer to a dead object. Sessions end first, while the
  // temporary home they work in is still there.
  void TearDown() override {
    editor::desktop_preview().page_loaded();
    desktop_exports().set_events(nullptr);
    TempHome::TearDown();
  }

  // Registers a finished project whose model is the generated PLY and returns its id, which the
  // commands take in place of a path.
  std::string make(const stdfs::path& at, uint32_t rows) {
    return tz::testing::register_completed_project(at, "/videos/clip.mp4", model_ply(rows));
  }

  // Arguments that do not parse fail the case with their text, and the command then runs on an
  // empty object, so that the caller still gets an answer to look at.
  Answer call(std::string name, std::string args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return dispatch(bus::Request{std::move(name), parsed ? *parsed : json::Value::object(), {}});
  }
  // For the commands that carry bytes: the JSON arguments stay empty and the parameters, such as
  // the export id and the offset, travel in the headers. A chunk read uses it too, with an empty
  // body.
  Answer raw(std::string name, std::string bytes, std::map<std::string, std::string> headers) {
    return dispatch(bus::Request{std::move(name), json::Value::object(),
                                 bus::RawBody{std::move(bytes), headers}});
  }
  // Blocks until the command replies, from whichever thread that happens. The callback fills `got`
  // under the mutex and notifies while still holding it, so that the waiter cannot return and
  // destroy the condition variable during the notification.
  Answer dispatch(bus::Request request) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> got;
    // The reply takes the name here because the request is moved into the dispatch just below and
    // must not be read after that.
    bus::Reply reply(request.name, [&](Answer a) {
      std::lock_guard lock(m);
      got = std::move(a);
      cv.notify_all();
    });
    EXPECT_TRUE(table.dispatch(std::move(request), reply));
    // The lock is taken after the dispatch, not around it: a command that answers at once runs the
    // callback on this very thread, which would then block on a mutex it already holds. The
    // predicate covers an answer that came before the wait began.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); });
    // After 60 seconds without a reply the caller gets an ordinary error answer, so a stuck
    // command shows up as a failed expectation.
    return got ? *got : Answer::error_text("no answer");
  }
  // An error answer fails the case and prints its payload, then yields a null value. It is an
  // expectation and not an assertion because a helper that returns a value cannot use the ASSERT
  // macros.
  static json::Value ok(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Value) << a.value.dump();
    return a.kind == Answer::Kind::Value ? a.value : json::Value();
  }
  // An answer that is no error, or whose payload is no string, gives an empty text, so the
  // caller's comparison with the expected message fails as well.
  static std::string err(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Error) << a.value.dump();
    return a.kind == Answer::Kind::Error && a.value.is_string() ? a.value.as_string() : "";
  }
  // Video and HTML exports are refused unless their project is the one on view, so the cases that
  // use them call this first.
  void open_preview() {
    ok(call("prepare_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", id)));
  }
  // Begins an offline page export of the project on view; its export id.
  std::string begin_html(uint64_t revision) {
    // The doubled braces are literal braces to fmt. The view goes in as an argument, so its own
    // braces are not read as placeholders.
    const json::Value begun =
        ok(call("begin_gaussian_html_export",
                fmt::format(R"({{"projectId":"{}","editRevision":{},"view":{},"locale":"en"}})", id,
                            revision, kView)));
    // A refused begin has already failed the case inside ok(); the empty id keeps the null answer
    // from being searched for a key.
    return begun.is_object() ? begun.find("exportId")->as_string() : "";
  }

  // GoogleTest builds a new fixture for each case, so the log starts empty and holds the events of
  // one case alone.
  testing::EventLog events;
  stdfs::path folder, resources;
  std::string id;
  // Built with the fixture, before SetUp runs, which is why its task directory lies under the
  // system's temporary path. The engine paths point at a root that is not meant to exist, as the
  // cases here export and edit models without running an engine.
  bus::CommandTable table = commands::build_table(
      commands::Context{tasks::TaskService::at(stdfs::temp_directory_path() / "tz-exports-tasks"),
                        [] { return engines::EnginePaths::from_root("/nonexistent"); }});
};

// Adds the prefix that many of the commands' failures share, so that the expectations compare the
// whole text the page gets. Argument errors, refused paths and file errors of the PLY copy come
// without it and are compared directly.
std::string msg(std::string_view text) {
  return fmt::format("外部进程执行失败：{}", text);
}

// ---- export_ply ---------------------------------------------------------------------------

TEST_F(Exports, ExportPlyAcceptsOnlyARegisteredFinalPlyAndAPlyDestination) {
  // The link's own name is not final.ply. It is accepted for what it resolves to, while
  // `named_link` below has the right name but leads to another file and is refused.
  const stdfs::path link = dir / "any-name.ply";
  stdfs::create_symlink(folder / "final.ply", link);
  // The upper-case extension shows that the destination's `.ply` is matched without regard to
  // case.
  const stdfs::path out = dir / "out" / "model.PLY";
  stdfs::create_directories(out.parent_path());
  write(out, "old");
  json::Value args = json::Value::object();
  args.set("sourcePath", json::Value(link.string()));
  // With sourcePath alone the command stops at its arguments, in the argument error's words and
  // without the prefix that msg() adds.
  EXPECT_EQ(err(call("export_ply", args.dump())),
            "command export_ply missing required key destinationPath");
  args.set("destinationPath", json::Value(out.string()));
  Answer a = call("export_ply", args.dump());
  ASSERT_EQ(a.kind, Answer::Kind::Value) << a.value.dump();
  // The answer is the number of bytes copied, which must be the size of the whole model.
  EXPECT_EQ(a.value.as_uint(), stdfs::file_size(folder / "final.ply"));
  EXPECT_EQ(slurp(out), slurp(folder / "final.ply"));  // overwritten
  for (const auto& e : stdfs::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path().filename(), "model.PLY");  // no temporary left beside it

  // Refused sources and destinations.
  const stdfs::path outside = dir / "elsewhere" / "final.ply";
  // A sound PLY with the expected file name, but in a folder that belongs to no registered
  // project, so that its place is the one reason to refuse it.
  write(outside, model_ply(3));
  // Inside the project folder, yet `Final.ply` is not the published `final.ply`: the source's name
  // is matched with its case, unlike the destination's extension.
  write(folder / "Final.ply", model_ply(3));
  const stdfs::path named_link = dir / "final.ply";
  stdfs::create_symlink(folder / "state.json", named_link);
  struct Case {
    stdfs::path source;
    std::string destination;
  };
  // Each case is wrong in one respect. The first three pair a refused source with a good
  // destination; the last two pair the real model with a bad one, where `a.ply.bak` shows that the
  // last extension counts and `noext` has none.
  const Case cases[] = {{folder / "Final.ply", (dir / "a.ply").string()},
                        {outside, (dir / "a.ply").string()},
                        {named_link, (dir / "a.ply").string()},
                        {folder / "final.ply", (dir / "a.ply.bak").string()},
                        {folder / "final.ply", (dir / "noext").string()}};
  for (const auto& c : cases) {
    json::Value bad = json::Value::object();
    bad.set("sourcePath", json::Value(c.source.string()));
    bad.set("destinationPath", json::Value(c.destination));
    EXPECT_TRUE(err(call("export_ply", bad.dump())).starts_with("不支持的文件路径："))
        << c.source << " " << c.destination;
  }
  // All three cases with a refused source aimed at this path, so one check shows that none of them
  // wrote anything.
  EXPECT_FALSE(stdfs::exists(dir / "a.ply"));
}

// A published model that is not a Gaussian PLY is refused by the preview with the quick
// inspection's own words, before the strict layout is judged.
TEST_F(Exports, APreviewOfAModelThatIsNoGaussianPlySaysWhy) {
  const std::string ply = model_ply(100);
  struct Case {
    const char* name;
    std::string from, to, message;
  };
  // The first case spoils the magic line at the head of the file, the second removes one required
  // property by renaming it. Each expects the words of its own failure.
  for (const Case& c : {Case{"not ply", "ply\n", "plx\n", "输出不是合法 PLY 文件"},
                        Case{"no opacity", "property float opacity\n", "property float opaque\n",
                             "PLY 缺少 Gaussian 属性：opacity"}}) {
    std::string bytes = ply;
    // Replaces the first match, which for "ply\n" is the start of the file. The lengths may
    // differ: "opaque" is one letter shorter than "opacity", so the data after the header moves up
    // by one byte.
    bytes.replace(bytes.find(c.from), c.from.size(), c.to);
    write(folder / "final.ply", bytes);
    const std::string text =
        err(call("prepare_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", id)));
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("第一阶段仅支持"), std::string::npos) << c.name << ": " << text;
  }
}

// The target is given once as the source's own path and once as a link to it, so comparing the
// path strings alone would miss the second. The source must keep its bytes, since opening it for
// writing would empty it before it could be read.
TEST_F(Exports, ExportPlyNeverWritesOntoItsOwnSource) {
  const std::string before = slurp(folder / "final.ply");
  stdfs::create_symlink(folder / "final.ply", dir / "alias.ply");
  for (const stdfs::path& target : {folder / "final.ply", dir / "alias.ply"}) {
    json::Value args = json::Value::object();
    args.set("sourcePath", json::Value((folder / "final.ply").string()));
    args.set("destinationPath", json::Value(target.string()));
    EXPECT_EQ(err(call("export_ply", args.dump())), msg("导出目标就是模型源文件，请选择其他位置"));
  }
  EXPECT_EQ(slurp(folder / "final.ply"), before);
}

// ---- export_transformed_gaussian --------------------------------------------------------

// The three commands that take a transform read it as an argument before their bodies run: a
// malformed one is the argument error naming the key and the command, also for a project that
// does not exist; the array form in field order is a transform too.
TEST_F(Exports, AMalformedTransformIsTheArgumentErrorOfEachCommand) {
  // An id that belongs to no project. Getting the same argument error for it shows that the
  // transform is read before the project is looked up.
  const std::string unknown = crypto::uuid_v4();
  // Gives the other keys valid values, so that the transform is the one thing wrong in each call.
  const std::string extra = R"(,"editRevision":0,"format":"ply")";
  // Three commands, four malformed transforms and two project ids make 24 calls. The transforms
  // are a position of two numbers, a string, an array of two fields and an object without its
  // scale.
  for (const char* command :
       {"save_gaussian_transform", "export_transformed_gaussian", "begin_gaussian_model_export"})
    for (const char* transform :
         {R"({"position":[0,0],"rotation":[0,0,0],"scale":1})", R"("identity")",
          R"([[0,0,0],[0,0,0]])", R"({"position":[0,0,0],"rotation":[0,0,0]})"})
      for (const std::string& project : {id, unknown}) {
        const std::string text =
            err(call(command, fmt::format(R"({{"projectId":"{}","transform":{}{}}})", project,
                                          transform, extra)));
        // Compares the beginning alone, because the reason after the colon depends on how the
        // transform is malformed.
        EXPECT_TRUE(
            text.starts_with(fmt::format("invalid args `transform` for command `{}`: ", command)))
            << command << " " << transform << ": " << text;
      }
  // The array gives position, rotation and scale in that order. The answer comes back in the
  // object form with every number as a float, so the 2 sent becomes 2.0.
  auto saved = ok(call("save_gaussian_transform",
                       fmt::format(R"({{"projectId":"{}","transform":[[1,2,3],[0,0,0],2]}})", id)));
  EXPECT_EQ(saved.dump(), R"({"position":[1.0,2.0,3.0],"rotation":[0.0,0.0,0.0],"scale":2.0})");
}

TEST_F(Exports, TransformedExportChecksTheRevisionAndReportsBothPasses) {
  const std::string big = make(home / "Documents" / "Quintavor" / "big", 10'000);
  // The scale is 2, so the export really has to rewrite the model and cannot pass by copying it.
  const std::string identity = R"({"position":[0,0,0],"rotation":[0,0,0],"scale":2})";
  // The project has no saved edits and stands at revision 0, so a request for revision 2 is
  // refused and both numbers are named.
  EXPECT_EQ(err(call("export_transformed_gaussian",
                     fmt::format(R"({{"projectId":"{}","transform":{},"editRevision":2}})", big,
                                 identity))),
            msg("编辑状态尚未保存完成（导出请求修订 2，当前修订 0）"));
  // A scale of 20000 is well formed but refused. The wording is left open here: err() gives an
  // empty text for anything but an error, so a non-empty one is proof enough.
  EXPECT_TRUE(err(call("export_transformed_gaussian",
                       fmt::format(R"({{"projectId":"{}","transform":{{"position":[0,0,0],)"
                                   R"("rotation":[0,0,0],"scale":20000}}}})",
                                   big)))
                  .size() > 0);
  // Leaves out editRevision, which is optional: the export then goes ahead without a revision to
  // match.
  auto r = ok(call("export_transformed_gaussian",
                   fmt::format(R"({{"projectId":"{}","transform":{}}})", big, identity)));
  const stdfs::path path = r.find("path")->as_string();
  EXPECT_EQ(path.filename(), "edit.ply");
  EXPECT_EQ(r.find("splatCount")->as_uint(), 10'000u);
  // Reads the written file again with the PLY inspection, so that the count is checked on disk and
  // not just in the command's answer.
  auto info = splat::inspect_gaussian_ply(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->splat_count, 10'000u);
  std::vector<uint64_t> processed;
  // Each Gaussian counts once per pass, so 10,000 of them give a total of 20,000. The total stays
  // the same in every event, and the processed count starts at 0 and ends at the full total.
  for (const auto& e : events.of("gaussian-export-progress")) {
    EXPECT_EQ(e.find("totalSplats")->as_uint(), 20'000u);
    processed.push_back(e.find("processedSplats")->as_uint());
  }
  ASSERT_FALSE(processed.empty());
  EXPECT_EQ(processed.front(), 0u);
  EXPECT_EQ(processed.back(), 20'000u);
}

// ---- video ----------------------------------------------------------------------------------

std::string mp4_body(size_t ftyp_at) {
  // Puts `ftyp_at` zero bytes before the ftyp mark. The resize counts from the start of the body,
  // so the mark lies within the last 200 bytes and the size is ftyp_at + 200: mp4_body(4) is 204
  // bytes long.
  std::string body(ftyp_at, '\0');
  body += "ftypisom";
  body.resize(ftyp_at + 200, 'x');
  return body;
}

TEST_F(Exports, VideoReservesAFreeNameAndPublishesWithoutReplacing) {
  const std::string begin = fmt::format(R"({{"projectId":"{}"}})", id);
  // No preview is open yet, so the reservation is refused; the same arguments succeed once
  // open_preview() has run.
  EXPECT_EQ(err(call("begin_gaussian_video_export", begin)),
            msg("该项目当前未在 Quintavor 预览中打开，无法导出视频。"));
  open_preview();
  auto reservation = ok(call("begin_gaussian_video_export", begin));
  const std::string export_id = reservation.find("exportId")->as_string();
  EXPECT_EQ(stdfs::path(reservation.find("destinationPath")->as_string()), folder / "preview.mp4");
  // One video reservation at a time, also for the same project.
  EXPECT_EQ(err(call("begin_gaussian_video_export", begin)),
            msg("已有一个高斯预览视频正在导出，请等待其完成或先取消。"));
  // A JSON body is refused and leaves the reservation usable.
  EXPECT_EQ(err(call("commit_gaussian_video_export")), msg("视频导出令牌无效。"));
  EXPECT_EQ(err(dispatch(
                bus::Request{"commit_gaussian_video_export", json::Value::object(), std::nullopt})),
            msg("视频导出令牌无效。"));
  // The body is the video itself, so the id that ties it to its reservation has to come in a
  // header.
  const std::map<std::string, std::string> headers = {{"x-tremozin-export-id", export_id}};
  // The body holds nothing but zeros, the mark and filler. The size of 1080 by 1920, the frame
  // rate and the duration in the answer are therefore not read from the video.
  auto result = ok(raw("commit_gaussian_video_export", mp4_body(4), headers));
  EXPECT_EQ(result.dump(),
            fmt::format(R"({{"path":"{}","fileSize":204,"width":1080,"height":1920,"fps":30,)"
                        R"("durationMs":23000}})",
                        (folder / "preview.mp4").string()));
  EXPECT_EQ(slurp(folder / "preview.mp4"), mp4_body(4));
  // A successful commit ends the session, so sending the same request again finds none and cannot
  // publish a second file.
  EXPECT_EQ(err(raw("commit_gaussian_video_export", mp4_body(4), headers)),
            msg("视频导出会话不存在或已经结束。"));

  // Landscape names, the ftyp window, and a destination someone else created meanwhile.
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The four letters at offset 60 fill bytes 60 to 63 and are still found; one byte later they are
  // not. A short body fails the same check, while an empty one has a message of its own.
  const Case cases[] = {{mp4_body(60), ""},
                        {mp4_body(61), "视频编码结果不是有效的 MP4 文件（缺少 ftyp 标识）。"},
                        {"abc", "视频编码结果不是有效的 MP4 文件（缺少 ftyp 标识）。"},
                        {"", "视频编码器返回了空文件。"}};
  const std::string landscape =
      fmt::format(R"({{"projectId":"{}","orientation":"landscape"}})", id);
  // Every round reserves anew without cancelling, so a refused commit must free its reservation or
  // the next begin would fail. The accepted body comes first and takes the plain landscape name.
  for (const auto& c : cases) {
    auto r = ok(call("begin_gaussian_video_export", landscape));
    auto answer = raw("commit_gaussian_video_export", c.body,
                      {{"x-tremozin-export-id", r.find("exportId")->as_string()}});
    if (c.error.empty()) {
      EXPECT_EQ(ok(answer).find("width")->as_uint(), 1920u);
    } else {
      EXPECT_EQ(err(answer), msg(c.error));
    }
  }
  EXPECT_TRUE(stdfs::exists(folder / "preview-landscape.mp4"));
  // The plain landscape name is in use since the first case, and the refused commits left no file,
  // so the next free name is number 2.
  auto taken = ok(call("begin_gaussian_video_export", landscape));
  EXPECT_EQ(stdfs::path(taken.find("destinationPath")->as_string()),
            folder / "preview-landscape-2.mp4");
  // The file appears after the name was reserved. The commit must look again when it publishes,
  // refuse, and leave the other file's bytes as they are.
  write(folder / "preview-landscape-2.mp4", "someone else's");
  EXPECT_EQ(err(raw("commit_gaussian_video_export", mp4_body(4),
                    {{"x-tremozin-export-id", taken.find("exportId")->as_string()}})),
            msg(fmt::format("视频目标文件已存在，请重新开始导出：{}",
                            (folder / "preview-landscape-2.mp4").string())));
  EXPECT_EQ(slurp(folder / "preview-landscape-2.mp4"), "someone else's");
  // Covers the refused commits as well as the accepted ones: neither may leave a temporary file in
  // the project folder.
  for (const auto& e : stdfs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Exports, VideoCommitRefusesAChangedEditStateAndCancelEndsAReservation) {
  open_preview();
  const std::string begin = fmt::format(R"({{"projectId":"{}"}})", id);
  // The project stands at revision 0, so a begin that names revision 4 is refused before anything
  // is reserved.
  EXPECT_EQ(err(call("begin_gaussian_video_export",
                     fmt::format(R"({{"projectId":"{}","editRevision":4}})", id))),
            msg("编辑状态尚未保存完成，请重试导出"));
  auto r = ok(call("begin_gaussian_video_export", begin));
  // An open video reservation does not block edits, as a model export does. The saved transform
  // changes the edit state the reservation was made for, and the commit has to notice.
  ok(call("save_gaussian_transform",
          fmt::format(R"({{"projectId":"{}","transform":{{"position":[1,0,0],"rotation":[0,0,0],)"
                      R"("scale":1}}}})",
                      id)));
  EXPECT_EQ(err(raw("commit_gaussian_video_export", mp4_body(4),
                    {{"x-tremozin-export-id", r.find("exportId")->as_string()}})),
            msg("导出期间编辑状态发生变化，请重试"));
  // The refusal ends the reservation too, so the page starts over with a new begin instead of
  // sending the video again.
  EXPECT_FALSE(desktop_exports().has_video());

  // A well-formed id that no session has is answered with null, so a late or repeated cancel does
  // no harm. An id that is not in the right form is still an error.
  EXPECT_EQ(ok(call("cancel_gaussian_video_export",
                    R"({"exportId":"6f1c1f1e-8d64-4c1b-9a55-0b6d6d1d2a10"})")),
            json::Value());
  EXPECT_EQ(err(call("cancel_gaussian_video_export", R"({"exportId":"nope"})")),
            msg("视频导出令牌无效。"));
  auto second = ok(call("begin_gaussian_video_export", begin));
  ok(call("cancel_gaussian_video_export",
          fmt::format(R"({{"exportId":"{}"}})", second.find("exportId")->as_string())));
  EXPECT_FALSE(desktop_exports().has_video());
}

// ---- offline HTML --------------------------------------------------------------------------

TEST_F(Exports, HtmlViewValidation) {
  // Reading and judging are two steps: from_json() checks the shape and the keys, validate()
  // checks the values. The cases below keep the two apart by naming the step that has to fail.
  auto base = json::parse(kView);
  ASSERT_TRUE(base);
  auto view = HtmlView::from_json(*base);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_TRUE(view->validate());
  // `kView` leaves these three keys out, so they show the defaults: no roll, a horizontal scale of
  // 1 and no orthographic view.
  EXPECT_EQ(view->roll, 0);
  EXPECT_EQ(view->projection_scale_x, 1);
  EXPECT_FALSE(view->orthographic_view);
  // Each pair spoils one value of a good view. A nearClip of 100 equals the view's farClip, so the
  // near plane must lie strictly before the far one. All six still parse and fail in validate().
  const std::pair<const char*, std::string> bad[] = {
      {"fov", "180"},  {"nearClip", "100"}, {"projection", "2"}, {"orthographicView", "\"bottom\""},
      {"yaw", "2e15"}, {"distance", "0"}};
  for (const auto& [key, value] : bad) {
    json::Value v = *base;
    v.set(key, *json::parse(value));
    auto parsed = HtmlView::from_json(v);
    ASSERT_TRUE(parsed) << key;
    EXPECT_FALSE(parsed->validate()) << key;
  }
  // An unknown key is refused while reading, not in validate(), even when its value is a plain
  // number.
  json::Value extra = *base;
  extra.set("zoom", json::Value(1.0));
  EXPECT_FALSE(HtmlView::from_json(extra));
}

TEST_F(Exports, HtmlExportWritesOneSelfContainedPageAndNeverReplacesOne) {
  const std::string begin =
      fmt::format(R"({{"projectId":"{}","editRevision":0,"view":{},"locale":"en"}})", id, kView);
  // The same arguments are used again after open_preview(), so the missing preview is the one
  // reason for this refusal.
  EXPECT_EQ(err(call("begin_gaussian_html_export", begin)),
            msg("Open this project in preview before exporting"));
  open_preview();
  // The second round finds preview.html in place and has to move on to the next free name instead
  // of replacing it.
  for (const char* name : {"preview.html", "preview-2.html"}) {
    auto r = ok(call("begin_gaussian_html_export", begin));
    EXPECT_EQ(stdfs::path(r.find("destinationPath")->as_string()), folder / name);
    // With the HTML reservation open, a video export is refused as well: the page's exports
    // exclude one another, not just their own kind.
    EXPECT_EQ(err(call("begin_gaussian_video_export", fmt::format(R"({{"projectId":"{}"}})", id))),
              msg("已有模型或 HTML 正在导出，请等待或取消。"));
    auto done = ok(call("commit_gaussian_html_export",
                        fmt::format(R"({{"exportId":"{}"}})", r.find("exportId")->as_string())));
    EXPECT_EQ(done.find("splatCount")->as_uint(), 100u);
    EXPECT_EQ(done.find("fileSize")->as_uint(), stdfs::file_size(folder / name));
  }
  const std::string page = slurp(folder / "preview.html");
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head>"));
  // Pins the start of the embedded configuration. Its keys come in alphabetical order, which puts
  // `distance` first in the view, and the view's 5 is written as 5.0.
  EXPECT_NE(
      page.find(
          R"(<script type="application/json" id="viewer-config">{"locale":"en","splatCount":100,"view":{"distance":5.0,)"),
      std::string::npos);
  // The model is small enough to fit in one chunk, so its whole base64 text runs up to the closing
  // tag.
  EXPECT_NE(page.find("data-ply-chunk>" + crypto::base64_encode(slurp(folder / "final.ply")) +
                      "</script>"),
            std::string::npos);
  // The runtime is embedded as base64 too, so the quotes and the tag in it do not meet the HTML
  // around them.
  EXPECT_NE(page.find(crypto::base64_encode(slurp(resources / "html-viewer" / "runtime.js"))),
            std::string::npos);
  EXPECT_NE(page.find("Apache License"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</pre></details></body></html>"));
  // The log holds the events of both exports: the first entry belongs to preview.html and the last
  // to preview-2.html.
  auto progress = events.of("gaussian-html-export-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().find("phase")->as_string(), "model");
  EXPECT_EQ(progress.back().find("phase")->as_string(), "completed");
  for (const auto& e : stdfs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // An oversized runtime fails without leaving anything behind.
  write(resources / "html-viewer" / "runtime.js", std::string(kMaxRuntimeBytes + 1, 'a'));
  // The begin still succeeds, because the runtime is read and measured at the commit. One byte
  // over the limit is enough to fail it.
  auto r = ok(call("begin_gaussian_html_export", begin));
  EXPECT_EQ(err(call("commit_gaussian_html_export",
                     fmt::format(R"({{"exportId":"{}"}})", r.find("exportId")->as_string()))),
            msg("Offline runtime exceeds safety limit"));
  EXPECT_FALSE(stdfs::exists(folder / "preview-3.html"));
  for (const auto& e : stdfs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// ---- model export sessions -----------------------------------------------------------------

TEST_F(Exports, ModelExportTransfersChunksInOrderAndPublishes) {
  const std::string transform = R"({"position":[0,0,0],"rotation":[0,0,0],"scale":1})";
  const std::string begin = fmt::format(
      R"({{"projectId":"{}","transform":{},"editRevision":0,"format":"spz"}})", id, transform);
  // A model export's begin answers the bare id as a string, where video and HTML answer an object
  // with the destination in it.
  const std::string export_id = ok(call("begin_gaussian_model_export", begin)).as_string();
  // The lock is held from the begin on, so a second export is refused even before the first has
  // been prepared.
  EXPECT_EQ(err(call("begin_gaussian_model_export", begin)), msg("已有导出正在进行"));
  // The project's edits wait for the export.
  EXPECT_EQ(err(call("save_gaussian_transform",
                     fmt::format(R"({{"projectId":"{}","transform":{}}})", id, transform))),
            msg("已有导出正在进行"));
  EXPECT_EQ(err(call("reset_gaussian_edits", fmt::format(R"({{"projectId":"{}"}})", id))),
            msg("已有导出正在进行"));
  // A draft that does not read is refused as the argument it is, before the export is asked.
  EXPECT_THAT(err(call("begin_gaussian_edit_save",
                       fmt::format(R"({{"projectId":"{}","editState":{{}}}})", id))),
              ::testing::HasSubstr("baseRevision must be an unsigned integer"));
  // The draft now reads, so the call gets as far as the lock and is refused for the running
  // export.
  EXPECT_EQ(err(call("begin_gaussian_edit_save",
                     fmt::format(R"({{"projectId":"{}","editState":{{"baseRevision":0}}}})", id))),
            msg("已有导出正在进行"));
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  // The steps of a session are fixed: begin, prepare, start the encoding, write the chunks,
  // complete. Starting the encoding straight after the begin is refused.
  EXPECT_EQ(err(call("start_gaussian_model_encoding",
                     fmt::format(R"({{"exportId":"{}","format":"spz"}})", export_id))),
            msg("模型导出尚未准备完成"));
  // Before the preparation a read is refused for that, whatever length it asks for; once
  // prepared, its length is refused.
  for (const char* length : {"0", "1", "1024001"})
    EXPECT_EQ(err(raw("read_gaussian_model_export_chunk", "",
                      {{"x-tremozin-export-id", export_id},
                       {"x-tremozin-export-file", "source"},
                       {"x-tremozin-offset", "0"},
                       {"x-tremozin-length", length}})),
              msg("模型导出尚未准备完成"))
        << length;
  auto prepared = ok(call("prepare_gaussian_model_export", ref));
  EXPECT_EQ(prepared.find("splatCount")->as_uint(), 100u);
  EXPECT_EQ(prepared.find("shBands")->as_uint(), 0u);
  const uint64_t size = prepared.find("fileSize")->as_uint();
  // The format was settled at the begin. A different one is refused, and the session stays usable
  // for the right one just below.
  EXPECT_EQ(err(call("start_gaussian_model_encoding",
                     fmt::format(R"({{"exportId":"{}","format":"sog"}})", export_id))),
            msg("导出格式与预约不一致"));
  EXPECT_EQ(ok(call("start_gaussian_model_encoding",
                    fmt::format(R"({{"exportId":"{}","format":"spz"}})", export_id)))
                .as_string(),
            "edit.spz");

  // Reads from the prepared model as "source" or from the file being encoded as "output", so that
  // the page can read back what it wrote.
  auto read_chunk = [&](std::string file, uint64_t offset, uint64_t length) {
    return raw("read_gaussian_model_export_chunk", "",
               {{"x-tremozin-export-id", export_id},
                {"x-tremozin-export-file", file},
                {"x-tremozin-offset", std::to_string(offset)},
                {"x-tremozin-length", std::to_string(length)}});
  };
  // Asks for the largest length allowed. The file is shorter, so the read stops at its end and
  // returns the whole model.
  Answer source = read_chunk("source", 0, kMaxModelChunk);
  ASSERT_EQ(source.kind, Answer::Kind::Bytes);
  EXPECT_EQ(source.bytes, slurp(folder / "final.ply"));  // no edits: the model itself
  EXPECT_EQ(source.bytes.size(), size);
  // The length must lie between 1 and kMaxModelChunk. The limit itself was accepted by the read
  // above; 0 and one byte more are refused.
  EXPECT_EQ(err(read_chunk("source", 0, 0)), msg("导出分块长度超出限制"));
  EXPECT_EQ(err(read_chunk("source", 0, kMaxModelChunk + 1)), msg("导出分块长度超出限制"));
  EXPECT_EQ(err(read_chunk("nope", 0, 1)), msg("无效的导出文件类型"));

  // The offset has to equal the number of bytes written so far, so that a lost or repeated chunk
  // is noticed.
  auto write_chunk = [&](std::string bytes, uint64_t offset) {
    return raw(
        "write_gaussian_model_export_chunk", std::move(bytes),
        {{"x-tremozin-export-id", export_id}, {"x-tremozin-offset", std::to_string(offset)}});
  };
  // The answer is the new total. Ten bytes at offset 0 give 10; the same chunk at offset 0 again
  // is out of order; two more bytes at offset 10 give 12.
  EXPECT_EQ(ok(write_chunk("SPZ-part-1", 0)).as_uint(), 10u);
  EXPECT_EQ(err(write_chunk("SPZ-part-1", 0)), msg("模型导出分块顺序无效"));
  EXPECT_EQ(ok(write_chunk("-2", 10)).as_uint(), 12u);
  // Offset 12 is the end of the 12 bytes written and reads as empty, while 13 lies past the end
  // and is an error. A length that reaches too far is cut short: 100 asked, 12 given.
  EXPECT_EQ(read_chunk("output", 12, 5).bytes, "");
  EXPECT_EQ(err(read_chunk("output", 13, 5)), msg("导出读取越界"));
  EXPECT_EQ(read_chunk("output", 0, 100).bytes, "SPZ-part-1-2");

  // In this format the page does the encoding, so it must also report what it found on reading the
  // result back. Without that report nothing is published.
  EXPECT_EQ(err(call("complete_gaussian_model_export", ref)), msg("缺少模型回读校验结果"));
  // 99 Gaussians do not match the 100 that were prepared. The session outlives both refusals, as
  // the correct report below completes it.
  EXPECT_EQ(
      err(call("complete_gaussian_model_export",
               fmt::format(R"({{"exportId":"{}","validation":{{"splatCount":99,"shBands":0}}}})",
                           export_id))),
      msg("导出回读校验失败：Gaussian 数量或 SH 阶数发生变化"));
  // The array form of the report gives the Gaussian count and then the SH bands: 100 and 0, as the
  // preparation answered.
  auto done = ok(call("complete_gaussian_model_export",
                      fmt::format(R"({{"exportId":"{}","validation":[100,0]}})", export_id)));
  EXPECT_EQ(stdfs::path(done.find("path")->as_string()), folder / "edit.spz");
  EXPECT_EQ(done.find("format")->as_string(), "spz");
  EXPECT_EQ(slurp(folder / "edit.spz"), "SPZ-part-1-2");
  // Completing ends the session, so a second complete is an error. A cancel of the ended session
  // still answers null, so the page may send one at any time.
  EXPECT_EQ(err(call("complete_gaussian_model_export", ref)), msg("模型导出会话不存在或已结束"));
  EXPECT_EQ(ok(call("cancel_gaussian_model_export", ref)), json::Value());
  for (const auto& e : stdfs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Exports, NativePlyModelExportAndTheLockEndingWithThePage) {
  const std::string transform = R"({"position":[0,0,0],"rotation":[0,0,0],"scale":1})";
  const std::string begin = fmt::format(
      R"({{"projectId":"{}","transform":{},"editRevision":0,"format":"ply"}})", id, transform);
  std::string export_id = ok(call("begin_gaussian_model_export", begin)).as_string();
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  ok(call("prepare_gaussian_model_export", ref));
  EXPECT_EQ(ok(call("start_gaussian_model_encoding",
                    fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id)))
                .as_string(),
            "edit.ply");
  // The program writes the PLY format itself, so chunks from the page are refused for it.
  EXPECT_EQ(err(raw("write_gaussian_model_export_chunk", "x",
                    {{"x-tremozin-export-id", export_id}, {"x-tremozin-offset", "0"}})),
            msg("导出格式未就绪"));
  // No validation report is needed here, unlike for the format that the page encodes.
  auto done = ok(call("complete_gaussian_model_export", ref));
  // With no edits, no rotation or shift and a scale of 1, the export must match the published
  // model byte for byte.
  EXPECT_EQ(slurp(folder / "edit.ply"), slurp(folder / "final.ply"));
  EXPECT_EQ(done.find("splatCount")->as_uint(), 100u);

  // A page that goes away mid-export frees the export lock; a killed process's leftovers are
  // swept by the next export of the project.
  export_id = ok(call("begin_gaussian_model_export", begin)).as_string();
  ok(call("prepare_gaussian_model_export", fmt::format(R"({{"exportId":"{}"}})", export_id)));
  ok(call("start_gaussian_model_encoding",
          fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id)));
  // Stands in for the page being loaded anew while the session is open and its encoding has
  // started.
  editor::desktop_preview().page_loaded();
  EXPECT_FALSE(desktop_exports().has_model());
  // Made-up remains of an earlier process, one of a model export and one of an HTML export. Both
  // belong to no live session, and the next begin has to remove both.
  write(folder / ".quintavor-model-00000000-0000-4000-8000-000000000000.encoded.tmp", "left");
  write(folder / ".quintavor-html-00000000-0000-4000-8000-000000000000.html.tmp", "left");
  const std::string next = ok(call("begin_gaussian_model_export", begin)).as_string();
  EXPECT_NE(next, export_id);
  for (const auto& e : stdfs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  ok(call("cancel_gaussian_model_export", fmt::format(R"({{"exportId":"{}"}})", next)));
  EXPECT_FALSE(desktop_exports().has_model());
  // Taking the lock proves that the cancel gave it back. It has to be released again, because the
  // lock belongs to the process and would block the exports of later cases.
  EXPECT_TRUE(desktop_exports().export_lock().try_acquire());
  desktop_exports().export_lock().release();
}

// ---- modes ---------------------------------------------------------------------------------

// The program starts as the desktop program does (its own umask 077, the user's 022 kept): every
// export, which goes where the user chose, is 0644 as the user's umask makes it, never the
// program's 0600.
TEST_F(Exports, EveryExportHasTheUsersUmask) {
  const mode_t before = ::umask(022);
  // Has to run while the umask is still 022, as that is the value it keeps as the user's. Only
  // afterwards does the process move to its own 077.
  fs::keep_private_umask();
  ::umask(077);  // as started, whichever case kept the user's umask first
  ASSERT_EQ(fs::user_umask(), 022u);
  // Uses lstat so that a link would be judged itself and not through its target. A missing file
  // gives 0, which fails the comparison with 0644.
  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  };
  json::Value copy = json::Value::object();
  copy.set("sourcePath", json::Value((folder / "final.ply").string()));
  copy.set("destinationPath", json::Value((dir / "copy.ply").string()));
  ok(call("export_ply", copy.dump()));
  const std::string identity = R"({"position":[0,0,0],"rotation":[0,0,0],"scale":2})";
  const stdfs::path edited =
      ok(call("export_transformed_gaussian",
              fmt::format(R"({{"projectId":"{}","transform":{}}})", id, identity)))
          .find("path")
          ->as_string();
  open_preview();
  const std::string video =
      ok(call("begin_gaussian_video_export", fmt::format(R"({{"projectId":"{}"}})", id)))
          .find("exportId")
          ->as_string();
  ok(raw("commit_gaussian_video_export", mp4_body(4), {{"x-tremozin-export-id", video}}));
  ok(call("commit_gaussian_html_export", fmt::format(R"({{"exportId":"{}"}})", begin_html(0))));
  // The four exports made so far; the two model exports add their paths in the loop below.
  std::vector<stdfs::path> exports = {dir / "copy.ply", edited, folder / "preview.mp4",
                                      folder / "preview.html"};
  // The two formats reach the disk in different ways: "spz" arrives in chunks from the page, "ply"
  // is written by the program. Both files must end up with the user's mode.
  for (const char* format : {"spz", "ply"}) {
    const std::string export_id =
        ok(call("begin_gaussian_model_export",
                fmt::format(R"({{"projectId":"{}","transform":{},"editRevision":0,"format":"{}"}})",
                            id, identity, format)))
            .as_string();
    const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
    ok(call("prepare_gaussian_model_export", ref));
    ok(call("start_gaussian_model_encoding",
            fmt::format(R"({{"exportId":"{}","format":"{}"}})", export_id, format)));
    if (std::string_view(format) == "spz")
      ok(raw("write_gaussian_model_export_chunk", "SPZ",
             {{"x-tremozin-export-id", export_id}, {"x-tremozin-offset", "0"}}));
    const json::Value done =
        ok(call("complete_gaussian_model_export",
                std::string_view(format) == "spz"
                    ? fmt::format(R"({{"exportId":"{}","validation":[100,0]}})", export_id)
                    : ref));
    // Takes the path from the answer instead of assuming a name, since the transformed export
    // writes to the edit.ply name as well.
    exports.push_back(done.find("path")->as_string());
  }
  ::umask(before);
  // A new file of mode 0666 under umask 022 becomes 0644, while the process's own 077 would give
  // 0600. The modes are stored with the files, so restoring the umask first does not change them.
  for (const stdfs::path& p : exports) EXPECT_EQ(mode(p), 0644u) << p;
}

// ---- the project's sessions: switching, deleting, clearing -------------------------------

TEST_F(Exports, APreviewStaysWhileAnyExportRuns) {
  const std::string other = make(home / "Documents" / "Quintavor" / "other", 50);
  const std::string switch_to = fmt::format(R"({{"projectId":"{}"}})", other);
  const std::string html =
      fmt::format(R"({{"projectId":"{}","editRevision":0,"view":{},"locale":"en"}})", id, kView);
  const std::string model = fmt::format(
      R"({{"projectId":"{}","transform":{{"position":[0,0,0],"rotation":[0,0,0],"scale":1}},)"
      R"("editRevision":0,"format":"ply"}})",
      id);
  struct Case {
    const char* begin;
    std::string args;
    const char* cancel;
  };
  // Each kind of export is paired with its own cancel, and all three must hold the preview in the
  // same way.
  for (const Case& c :
       {Case{"begin_gaussian_html_export", html, "cancel_gaussian_html_export"},
        Case{"begin_gaussian_video_export", fmt::format(R"({{"projectId":"{}"}})", id),
             "cancel_gaussian_video_export"},
        Case{"begin_gaussian_model_export", model, "cancel_gaussian_model_export"}}) {
    // From the second round on, the preview shows the other project because the round before ended
    // by switching to it, so the project under test has to be opened again.
    open_preview();
    const json::Value begun = ok(call(c.begin, c.args));
    // The model export answers its id directly; the other two wrap it in an object.
    const std::string export_id =
        begun.is_string() ? begun.as_string() : begun.find("exportId")->as_string();
    EXPECT_EQ(err(call("prepare_gaussian_preview", switch_to)),
              msg("导出期间不能重新加载或切换预览项目"))
        << c.begin;
    // Loading the same project again is refused too, not just switching to another one.
    EXPECT_EQ(err(call("prepare_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", id))),
              msg("导出期间不能重新加载或切换预览项目"))
        << c.begin;
    EXPECT_EQ(ok(call("get_app_runtime_status")).find("previewProjectId")->as_string(), id);
    ok(call(c.cancel, fmt::format(R"({{"exportId":"{}"}})", export_id)));
    // The same switch succeeds once the export is cancelled, so the running export was what held
    // it back.
    ok(call("prepare_gaussian_preview", switch_to));
    EXPECT_EQ(ok(call("get_app_runtime_status")).find("previewProjectId")->as_string(), other);
  }
}

TEST_F(Exports, DeletingAProjectWaitsForItsPageExportsAndLeavesNoSessionBehind) {
  const std::string other = make(home / "Documents" / "Quintavor" / "other", 50);
  const std::string project = fmt::format(R"({{"projectId":"{}"}})", id);
  const auto cancel = [](const std::string& export_id) {
    return fmt::format(R"({{"exportId":"{}"}})", export_id);
  };
  open_preview();
  // An open video or HTML export of the project refuses before anything changes.
  const std::string video =
      ok(call("begin_gaussian_video_export", project)).find("exportId")->as_string();
  EXPECT_EQ(err(call("delete_project", project)), msg("请先完成或取消导出再删除项目"));
  ok(call("cancel_gaussian_video_export", cancel(video)));
  const std::string html = begin_html(0);
  EXPECT_EQ(err(call("delete_project", project)), msg("请先完成或取消导出再删除项目"));
  ok(call("cancel_gaussian_html_export", cancel(html)));
  // The two refusals must leave both the files and the preview as they were.
  EXPECT_TRUE(stdfs::exists(folder / "project.json"));
  EXPECT_EQ(ok(call("get_app_runtime_status")).find("previewProjectId")->as_string(), id);

  // Its preview and pending edit save go with it.
  const auto edit_save = [&](const std::string& project_id) {
    return call(
        "begin_gaussian_edit_save",
        fmt::format(R"({{"projectId":"{}","editState":{{"baseRevision":0}}}})", project_id));
  };
  // An edit save that has begun but has not been committed does not stand in the way of the
  // deletion, unlike an open export.
  ok(edit_save(id));
  EXPECT_TRUE(ok(call("delete_project", project)).is_null());
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(ok(call("get_app_runtime_status")).find("previewProjectId")->is_null());
  EXPECT_FALSE(editor::desktop_preview().has_pending_edit_save());

  // Another project previews, saves an edit and exports at once.
  ok(call("prepare_gaussian_preview", fmt::format(R"({{"projectId":"{}"}})", other)));
  // The edit save and the export of the other project would be refused if the deleted project had
  // left its session or its slot taken.
  ok(edit_save(other));
  ok(call("begin_gaussian_video_export", fmt::format(R"({{"projectId":"{}"}})", other)));
}

// A deletion takes only the page's video and HTML slots: a model export of the project goes on,
// whether the deletion is refused or goes through.
TEST_F(Exports, ADeletionLeavesTheProjectsModelExportAlone) {
  const std::string project = fmt::format(R"({{"projectId":"{}"}})", id);
  const std::string begin = fmt::format(
      R"({{"projectId":"{}","transform":{{"position":[0,0,0],"rotation":[0,0,0],"scale":1}},)"
      R"("editRevision":0,"format":"ply"}})",
      id);
  open_preview();
  std::string export_id = ok(call("begin_gaussian_model_export", begin)).as_string();
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  ok(call("prepare_gaussian_model_export", ref));
  // Refused at the identity check, after the preview has closed: the export still publishes.
  const std::string metadata = slurp(folder / "project.json");
  auto changed = json::parse(metadata);
  ASSERT_TRUE(changed);
  // Puts another id into the project's own metadata, so that it no longer matches the registered
  // one and the deletion is refused at that check.
  changed->set("id", crypto::uuid_v4());
  write(folder / "project.json", changed->dump());
  EXPECT_EQ(err(call("delete_project", project)), msg("项目身份校验失败，拒绝删除"));
  EXPECT_TRUE(ok(call("get_app_runtime_status")).find("previewProjectId")->is_null());
  EXPECT_TRUE(desktop_exports().has_model());
  // Restores the metadata, so that the export goes on in a project that is whole again.
  write(folder / "project.json", metadata);
  ok(call("start_gaussian_model_encoding",
          fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id)));
  ok(call("complete_gaussian_model_export", ref));
  EXPECT_EQ(slurp(folder / "edit.ply"), slurp(folder / "final.ply"));

  // A deletion that goes through leaves the session to the page, which cancels it.
  export_id = ok(call("begin_gaussian_model_export", begin)).as_string();
  // This session has just begun and is not yet prepared. It stays registered although its folder
  // is gone, and the cancel must still be able to end it.
  EXPECT_TRUE(ok(call("delete_project", project)).is_null());
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(desktop_exports().has_model());
  ok(call("cancel_gaussian_model_export", fmt::format(R"({{"exportId":"{}"}})", export_id)));
  EXPECT_FALSE(desktop_exports().has_model());
}

// The process's rename, which a test may hold: the hook runs before the real call.
std::atomic<void (*)(const char* from, const char* to)> g_rename_hook{nullptr};

}  // namespace
}  // namespace tz::app::exports

// A definition in the program itself comes before the C library's in symbol lookup, so calls to
// rename that go through that lookup land here. RTLD_NEXT finds the library's function behind it,
// and the static keeps the result after one thread-safe lookup. It sits outside the namespaces
// with C linkage because the symbol must have the plain name.
extern "C" int rename(const char* from, const char* to) {
  using Real = int (*)(const char*, const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  // The pointer is loaded once into a local, so a test that clears the hook between the check and
  // the call cannot turn it into a null call. A hook that blocks delays the real move.
  if (auto hook = tz::app::exports::g_rename_hook.load()) hook(from, to);
  return real(from, to);
}

namespace tz::app::exports {
namespace {

// Holds the first rename into a file named "edit.ply" until released.
struct RenameGate {
  // Guards both flags, which are set from different threads.
  std::mutex m;
  // Serves both directions: the publication announces that it has arrived, and the test announces
  // that it may go on. Each side therefore waits on its own flag.
  std::condition_variable cv;
  bool held = false, go = false;
};
// The hook is a plain function pointer and can capture nothing, so it reaches the gate through
// this global. It must be set before the hook is installed.
RenameGate* g_gate = nullptr;

void hold_edit_ply(const char*, const char* to) {
  if (!stdfs::path(to).filename().string().starts_with("edit.ply")) return;
  std::unique_lock lock(g_gate->m);
  // `held` stays true after the first stop, so later renames to such a name pass without waiting.
  if (g_gate->held) return;
  g_gate->held = true;
  g_gate->cv.notify_all();
  // Waiting gives up the mutex, which lets the test see `held` and later set `go`. Until then the
  // real rename has not happened and the publication stays unfinished.
  g_gate->cv.wait(lock, [] { return g_gate->go; });
}

// A release while the project's model export is being published answers the cancel's refusal and
// ends nothing else; once the publication is over it ends the preview. The publication is held
// at its move into place.
TEST_F(Exports, AReleaseDuringAPublicationAnswersItsRefusalAndEndsNothing) {
  const std::string project = fmt::format(R"({{"projectId":"{}"}})", id);
  open_preview();
  const std::string export_id =
      ok(call("begin_gaussian_model_export",
              fmt::format(R"({{"projectId":"{}","transform":{{"position":[0,0,0],)"
                          R"("rotation":[0,0,0],"scale":1}},"editRevision":0,"format":"ply"}})",
                          id)))
          .as_string();
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  ok(call("prepare_gaussian_model_export", ref));
  ok(call("start_gaussian_model_encoding",
          fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id)));

  RenameGate gate;
  // The gate is set before the hook, as a rename on another thread could call the hook as soon as
  // it is installed.
  g_gate = &gate;
  g_rename_hook = hold_edit_ply;
  std::optional<Answer> completed;
  // The complete command blocks until its reply, which cannot come while the move is held, so it
  // needs a thread of its own. `completed` is read after the join alone, so it needs no lock.
  std::thread publication([&] { completed = call("complete_gaussian_model_export", ref); });
  {
    std::unique_lock lock(gate.m);
    // The wait has a limit, so a publication that fails before its move makes the case fail
    // instead of hanging it.
    EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate.held; }))
        << "the publication never reached its move";
  }
  EXPECT_EQ(err(call("release_gaussian_preview", project)), msg("模型正在发布，请等待完成"));
  // The refused release must have changed nothing: the preview is still on the project and the
  // model session is still there.
  EXPECT_EQ(ok(call("get_app_runtime_status")).find("previewProjectId")->as_string(), id);
  EXPECT_TRUE(desktop_exports().has_model());
  {
    std::lock_guard lock(gate.m);
    gate.go = true;
    gate.cv.notify_all();
  }
  // The join comes before the hook is cleared and before the gate leaves its scope, so no thread
  // can still be waiting in it.
  publication.join();
  g_rename_hook = nullptr;
  ASSERT_TRUE(completed);
  ok(*completed);
  EXPECT_EQ(slurp(folder / "edit.ply"), slurp(folder / "final.ply"));
  EXPECT_FALSE(desktop_exports().has_model());
  // The same request now succeeds, because the finished publication has ended its session.
  EXPECT_TRUE(ok(call("release_gaussian_preview", project)).is_null());
  EXPECT_TRUE(ok(call("get_app_runtime_status")).find("previewProjectId")->is_null());
}

TEST_F(Exports, AClearingCleanupLeavesEveryExportWorking) {
  open_preview();
  // Revision 1 deletes three Gaussians; a cleanup without a strength then clears them in
  // revision 2, which keeps no bitmap file.
  const std::string edit_id =
      ok(call("begin_gaussian_edit_save",
              fmt::format(R"({{"projectId":"{}","editState":{{"baseRevision":0}}}})", id)))
          .find("editId")
          ->as_string();
  // One bit for each Gaussian: 100 bits need 13 bytes, as 12 would hold only 96. The value 0x07
  // sets three bits of the first byte and so deletes three Gaussians.
  std::string bitmap(13, '\0');
  bitmap[0] = 0x07;
  ok(raw("commit_gaussian_edit_save", bitmap, {{"x-tremozin-edit-id", edit_id}}));
  auto cleared = ok(call("apply_gaussian_cleanup", fmt::format(R"({{"projectId":"{}"}})", id)));
  // The project went from revision 0 to 1 with the save and to 2 with the cleanup. Clearing the
  // deletions is a new revision, not a step back.
  EXPECT_EQ(cleared.find("editing")->find("revision")->as_uint(), 2u);
  EXPECT_EQ(cleared.find("editing")->find("deletedCount")->as_uint(), 0u);
  // Folders may remain under edits, but no file may. The exports below must therefore manage
  // without a bitmap at revision 2.
  for (const auto& e : stdfs::recursive_directory_iterator(folder / "edits"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();

  const std::string identity = R"({"position":[0,0,0],"rotation":[0,0,0],"scale":1})";
  std::vector<stdfs::path> plys;
  // The model export session.
  const std::string export_id =
      ok(call("begin_gaussian_model_export",
              fmt::format(R"({{"projectId":"{}","transform":{},"editRevision":2,"format":"ply"}})",
                          id, identity)))
          .as_string();
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  // All 100 Gaussians are back, as revision 2 deletes none. The two exports after it must agree on
  // the same count.
  EXPECT_EQ(ok(call("prepare_gaussian_model_export", ref)).find("splatCount")->as_uint(), 100u);
  ok(call("start_gaussian_model_encoding",
          fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id)));
  plys.push_back(ok(call("complete_gaussian_model_export", ref)).find("path")->as_string());
  // The transformed export.
  auto transformed = ok(
      call("export_transformed_gaussian",
           fmt::format(R"({{"projectId":"{}","transform":{},"editRevision":2}})", id, identity)));
  EXPECT_EQ(transformed.find("splatCount")->as_uint(), 100u);
  plys.push_back(transformed.find("path")->as_string());
  // The offline page.
  const std::string html = begin_html(2);
  EXPECT_EQ(ok(call("commit_gaussian_html_export", fmt::format(R"({{"exportId":"{}"}})", html)))
                .find("splatCount")
                ->as_uint(),
            100u);
  // The editor's model has nothing to leave out.
  EXPECT_TRUE(
      ok(call("prepare_editor_model", fmt::format(R"({{"projectId":"{}"}})", id))).is_null());

  // Comes last on purpose: without the separate reader the case counts as skipped, but every check
  // above has already run.
  if (!tz::testing::peer::peer_installed()) GTEST_SKIP() << tz::testing::peer::kPeerMissing;
  for (const auto& ply : plys) EXPECT_EQ(tz::testing::peer::peer_read(ply).rows, 100u) << ply;
}

// A cleanup at a strength answers and stores its own mask alone: the three Gaussians the user
// deleted and the crop are no longer in the edit state, and an export keeps every Gaussian but
// the ones it marked.
TEST_F(Exports, ACleanupAtAStrengthReplacesTheSavedEdits) {
  open_preview();
  // The crop is a sphere of radius 500 around the origin, and the test's grid reaches no further
  // than 0.9 on an axis, so it leaves out no Gaussian. It is there to be gone after the cleanup.
  const std::string edit_id =
      ok(call("begin_gaussian_edit_save",
              fmt::format(
                  R"({{"projectId":"{}","editState":{{"baseRevision":0,"crop":)"
                  R"({{"kind":"sphere","center":[0,0,0],"radius":500,"inverted":false}}}}}})",
                  id)))
          .find("editId")
          ->as_string();
  std::string bitmap(13, '\0');
  bitmap[0] = 0x07;
  ok(raw("commit_gaussian_edit_save", bitmap, {{"x-tremozin-edit-id", edit_id}}));
  auto cleaned = ok(call("apply_gaussian_cleanup",
                         fmt::format(R"({{"projectId":"{}","strength":"light"}})", id)));
  const json::Value& editing = *cleaned.find("editing");
  EXPECT_EQ(editing.find("revision")->as_uint(), 2u);
  EXPECT_TRUE(editing.find("crop")->is_null());
  EXPECT_EQ(editing.find("cleanup")->as_string(), "light");
  const auto& mask = cleaned.find("mask")->items();
  ASSERT_EQ(mask.size(), 13u);
  // The three lowest bits are the ones the user's bitmap had set; they must not be carried over
  // into the cleanup's mask.
  EXPECT_EQ(mask[0].as_uint() & 0x07, 0u) << "the user's deletions are replaced";
  uint64_t bits = 0;
  // Counts the marked Gaussians from the mask itself, so the case does not depend on how many the
  // cleanup picks. With 4 marked, deletedCount must be 4 and the export must keep 96.
  for (const auto& byte : mask) bits += static_cast<uint64_t>(__builtin_popcount(byte.as_uint()));
  EXPECT_EQ(editing.find("deletedCount")->as_uint(), bits);
  auto transformed = ok(
      call("export_transformed_gaussian",
           fmt::format(R"({{"projectId":"{}","transform":{{"position":[0,0,0],"rotation":[0,0,0],)"
                       R"("scale":1}},"editRevision":2}})",
                       id)));
  EXPECT_EQ(transformed.find("splatCount")->as_uint(), 100u - bits);
}

// ---- a background job that fails ----------------------------------------------------------

TEST_F(Exports, ABackgroundJobThatThrowsAnswersInItsCommandsWordsAndLeavesNothingBehind) {
  open_preview();
  // Revision 1 deletes three Gaussians, so that the editor's model has something to leave out.
  const std::string edit_id =
      ok(call("begin_gaussian_edit_save",
              fmt::format(R"({{"projectId":"{}","editState":{{"baseRevision":0}}}})", id)))
          .find("editId")
          ->as_string();
  std::string bitmap(13, '\0');
  bitmap[0] = 0x07;
  ok(raw("commit_gaussian_edit_save", bitmap, {{"x-tremozin-edit-id", edit_id}}));
  const std::string project = fmt::format(R"({{"projectId":"{}"}})", id);
  const std::string transformed = fmt::format(
      R"({{"projectId":"{}","transform":{{"position":[0,0,0],"rotation":[0,0,0],"scale":1}},)"
      R"("editRevision":1}})",
      id);
  // The fault belongs to the whole process. Clearing it in a destructor also covers an assertion
  // that leaves the case early, which would otherwise break the jobs of later cases.
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  struct Case {
    const char* job;
    std::function<Answer()> command;
    const char* text;
  };
  // The commands are stored as callables, so that each one runs in the loop after the fault for
  // its job is in place. Each pairs the job's name with the words its command puts before the
  // reason.
  const Case cases[] = {
      {"editor-model-export", [&] { return call("prepare_editor_model", project); },
       "Editor model export stopped: disk on fire"},
      {"gaussian-cleanup",
       [&] {
         return call("apply_gaussian_cleanup",
                     fmt::format(R"({{"projectId":"{}","strength":"light"}})", id));
       },
       "Background cleanup stopped: disk on fire"},
      {"gaussian-export", [&] { return call("export_transformed_gaussian", transformed); },
       "Gaussian 导出线程失败：disk on fire"},
      {"video-publication",
       [&] {
         // The begin works with the fault set, because the fault strikes by name and the
         // publication job starts at the commit.
         auto begun = ok(call("begin_gaussian_video_export", project));
         const json::Value* export_id = begun.find("exportId");
         if (!export_id) return Answer::error_text("no video export id");
         return raw("commit_gaussian_video_export", mp4_body(4),
                    {{"x-tremozin-export-id", export_id->as_string()}});
       },
       "视频发布失败：disk on fire"},
      {"html-export",
       [&] {
         return call("commit_gaussian_html_export",
                     fmt::format(R"({{"exportId":"{}"}})", begin_html(1)));
       },
       "HTML export worker failed: disk on fire"},
  };
  for (const auto& c : cases) {
    // The hook gets the name of each job and throws for one of them alone. The name is captured as
    // a string of its own, so it stays valid as long as the hook does.
    pool::set_job_fault([job = std::string(c.job)](std::string_view name) {
      if (name == job) throw std::runtime_error("disk on fire");
    });
    EXPECT_EQ(err(c.command()), msg(c.text)) << c.job;
  }
  pool::set_job_fault({});

  // No page, video, edited model or temporary file stays; the edits are still revision 1, and
  // the locks and sessions the failed commands held are free again.
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".mp4") || name.ends_with(".html") ||
                 name == "editor-model.ply" || name == "edit.ply")
        << e.path();
  }
  // The same export that failed above now succeeds with 97 Gaussians, 100 less the three deleted,
  // so neither the lock nor the edit state suffered from the failure.
  auto written = ok(call("export_transformed_gaussian", transformed));
  const json::Value* count = written.find("splatCount");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->as_uint(), 97u);
  // A new reservation shows that the failed publication gave back its slot.
  EXPECT_TRUE(ok(call("begin_gaussian_video_export", project)).find("exportId"));
}

// The copy of a model, the model export's preparation and its native PLY write run on the
// blocking pool; a job that itself fails answers in the command's words, and a failed
// preparation leaves the session for the page to try again.
TEST_F(Exports, TheCopyAndTheModelExportsJobsAnswerTheirOwnFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  // Sets a new fault in place of the one before, so one job fails at a time. The name is copied
  // into the hook, which outlives this call.
  auto faulty = [](std::string job) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("disk on fire");
    });
  };
  const stdfs::path out = dir / "copy.ply";
  json::Value copy = json::Value::object();
  copy.set("sourcePath", json::Value((folder / "final.ply").string()));
  copy.set("destinationPath", json::Value(out.string()));
  faulty("ply-copy");
  // The copy answers with a fixed text for a failed job and leaves out the reason thrown. The
  // model export's jobs below pass the reason on.
  EXPECT_EQ(err(call("export_ply", copy.dump())), "文件读写失败：background task failed");
  pool::set_job_fault({});
  // The destination did not exist before, so a job that fails must not create it. The same request
  // then succeeds.
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_EQ(ok(call("export_ply", copy.dump())).as_uint(), stdfs::file_size(folder / "final.ply"));

  const std::string export_id =
      ok(call("begin_gaussian_model_export",
              fmt::format(R"({{"projectId":"{}","transform":{{"position":[0,0,0],)"
                          R"("rotation":[0,0,0],"scale":1}},"editRevision":0,"format":"ply"}})",
                          id)))
          .as_string();
  const std::string ref = fmt::format(R"({{"exportId":"{}"}})", export_id);
  const std::string encode = fmt::format(R"({{"exportId":"{}","format":"ply"}})", export_id);
  faulty("model-export-prepare");
  EXPECT_EQ(err(call("prepare_gaussian_model_export", ref)), msg("disk on fire"));
  pool::set_job_fault({});
  // Prepares the same session again with the same id, without a new begin.
  EXPECT_EQ(ok(call("prepare_gaussian_model_export", ref)).find("splatCount")->as_uint(), 100u);
  faulty("model-export-encoding");
  EXPECT_EQ(err(call("start_gaussian_model_encoding", encode)), msg("disk on fire"));
  pool::set_job_fault({});
  // After the failed encoding the session still takes a cancel, which gives back the export lock.
  ok(call("cancel_gaussian_model_export", ref));
}

}  // namespace
}  // namespace tz::app::exports
