// The input analysis commands through the IPC table with real FFprobe and real files: the
// analysis and its cache, probe-and-plan against the command line's plan, path classification,
// GPS detection and the refusals of changed inputs.
#include "app/commands/generation/analysis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/commands/call.h"
#include "app/operations/analysis/inspection.h"
#include "app/operations/analysis/media_analysis.h"
#include "app/operations/analysis/plan.h"
#include "app/operations/analysis/runtime.h"
#include "core/records/crypto.h"
#include "image/test_support.h"
#include "media/panorama/identity.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/state.h"
#include "project/store/catalog.h"
#include "project/test_env.h"

namespace tz::app::commands {
namespace {

namespace stdfs = std::filesystem;
namespace ops = operations::analysis;
using namespace std::chrono_literals;

// Probing real media may take longer than a plain command.
bus::Answer call(const bus::CommandTable& table, std::string name, json::Value args) {
  return testing::call(table, std::move(name), std::move(args), 120s);
}

json::Value args_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : members) v.set(k, x);
  return v;
}

json::Value text(const stdfs::path& p) {
  return json::Value(p.string());
}

// A wrong kind is recorded as a failure but does not end the test, and the value still comes back
// as text to search. An error that is not a string is returned as its JSON dump, so strings inside
// it are quoted and escaped.
std::string error_of(const bus::Answer& a) {
  EXPECT_EQ(a.kind, bus::Answer::Kind::Error) << a.value.dump();
  return a.value.is_string() ? a.value.as_string() : a.value.dump();
}

// Writes photo_01.jpg onward and, when asked, tags each photo with a position. The -y flag
// overwrites, so a second call on the same folder replaces its photos; tests use this to change a
// folder after its identity was taken. A failed assertion here ends this helper alone, and the
// calling test runs on.
void photos(const stdfs::path& folder, int count, bool gps) {
  stdfs::create_directories(folder);
  ASSERT_TRUE(
      tz::testing::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10", "-frames:v", std::to_string(count),
                              (folder / "photo_%02d.jpg").string()}));
  if (!gps) return;
  // FFmpeg numbers its output from 1, so the loop starts there and pads to two digits to name the
  // same files.
  for (int i = 1; i <= count; ++i)
    ASSERT_TRUE(
        tz::testing::run_quiet({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=40.1",
                                "-GPSLatitudeRef=N", "-GPSLongitude=3.2", "-GPSLongitudeRef=W",
                                (folder / fmt::format("photo_{:02}.jpg", i)).string()}));
}

// Gives each test a temporary home, a short real clip and a command table bound to the system's
// FFprobe and FFmpeg. The analysis cache lives outside the fixture, so SetUp empties it; the
// counters of fresh work are compared as differences and need no reset.
class AnalysisCommands : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ops::reset_media_analysis_cache();
    engines.ffprobe = "/usr/bin/ffprobe";
    engines.ffmpeg = "/usr/bin/ffmpeg";
    video = dir / "walk.mp4";
    // Two seconds at 25 frames per second make the 50 frames that later tests expect, and 96x64 is
    // a 3:2 shape that must not pass for a panorama.
    ASSERT_TRUE(tz::testing::make_lavfi_video(video, "testsrc=size=96x64:rate=25", 2.0, "libx264",
                                              "yuv420p"));
    // The table's lookup holds its own copy of the paths, so changing the fixture's engines after
    // SetUp has no effect on the commands.
    auto paths = engines;
    table = build_table(Context{tasks::TaskService::at(dir / "svc"), [paths] { return paths; }});
  }
  json::Value analysis_of(const stdfs::path& p) {
    auto a = call(table, "analyze_input", args_of({{"path", text(p)}}));
    EXPECT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    return a.value;
  }

  engines::EnginePaths engines;
  stdfs::path video;
  bus::CommandTable table;
};

TEST_F(AnalysisCommands, AnalysisHasTheProbedFactsAndIsProbedOncePerIdentity) {
  // The counter runs on across tests in the process, so the starting value is kept and only the
  // growth is checked.
  const uint64_t before = ops::fresh_media_analyses();
  json::Value first = analysis_of(video);
  EXPECT_EQ(first.find("inputType")->as_string(), "video");
  EXPECT_TRUE(first.find("imageSequence")->is_null());
  const json::Value& facts = *first.find("video");
  EXPECT_EQ(facts.find("totalFrames")->as_uint(), 50u);
  EXPECT_EQ(facts.find("width")->as_uint(), 96u);
  EXPECT_EQ(first.find("projectionDetection")->find("sourceIdentity")->as_string(),
            *media::panorama::source_identity(video));
  // The repeated call must give an equal answer, and the count checked after it has grown by one
  // for both calls together, which shows that the second came from the cache.
  EXPECT_EQ(analysis_of(video), first);
  EXPECT_EQ(ops::fresh_media_analyses(), before + 1);
  // A new modification time is a new identity, so the next call measures again.
  stdfs::last_write_time(video, stdfs::last_write_time(video) + 5s);
  analysis_of(video);
  EXPECT_EQ(ops::fresh_media_analyses(), before + 2);
}

TEST_F(AnalysisCommands, APanoramaVideoAndAPhotoFolderAreTold) {
  // 256x128 has the 2:1 shape of an equirectangular frame, while the fixture's clip does not.
  // Checking both shows that the flag follows the input.
  const stdfs::path pano = dir / "pano.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(pano, "testsrc=size=256x128:rate=10", 1.0, "libx264",
                                            "yuv420p"));
  json::Value p = analysis_of(pano);
  EXPECT_TRUE(p.find("projectionDetection")->find("supportedErp")->as_bool()) << p.dump();
  EXPECT_FALSE(analysis_of(video).find("projectionDetection")->find("supportedErp")->as_bool());
  photos(dir / "set", 3, false);
  json::Value f = analysis_of(dir / "set");
  EXPECT_EQ(f.find("inputType")->as_string(), "images");
  EXPECT_TRUE(f.find("video")->is_null());
  EXPECT_EQ(f.find("imageSequence")->find("imageCount")->as_uint(), 3u);
  // The identity a start quotes for the folder is the one the start computes.
  EXPECT_EQ(f.find("projectionDetection")->find("sourceIdentity")->as_string(),
            *media::panorama::source_identity(dir / "set"));
}

TEST_F(AnalysisCommands, AnUnreadableVideoLeavesTheDiagnosticLog) {
  const stdfs::path bad = dir / "bad.mp4";
  tz::testing::write_bytes(bad, "not a video");
  const std::string e = error_of(call(table, "analyze_input", args_of({{"path", text(bad)}})));
  EXPECT_NE(e.find("Diagnostic log: "), std::string::npos) << e;
  const stdfs::path log = dir / "state" / "Korvanthium" / "logs" / "ffprobe-probe-latest.log";
  ASSERT_TRUE(stdfs::exists(log));
  EXPECT_NE(tz::testing::read_bytes(log).find("input: " + bad.string()), std::string::npos);

  // A log that cannot be written is named by the I/O error's own text.
  stdfs::remove(log);
  // A directory that is not empty now stands at the log's path, so no file can be opened there or
  // renamed over it, and saving the log must fail.
  stdfs::create_directories(log / "in the way");
  const std::string unsaved =
      error_of(call(table, "analyze_input", args_of({{"path", text(bad)}})));
  const size_t note = unsaved.find("Could not save diagnostic log: ");
  ASSERT_NE(note, std::string::npos) << unsaved;
  // Both searches start at the note, so wording earlier in the message does not count. After the
  // note the system's own text with its error number must appear, without the general file-failure
  // heading in front.
  EXPECT_EQ(unsaved.find("文件读写失败", note), std::string::npos) << unsaved;
  EXPECT_NE(unsaved.find("(os error ", note), std::string::npos) << unsaved;
}

TEST_F(AnalysisCommands, APathHoldingANulIsRefusedByEveryCommandThatTakesOne) {
  // Cut at the NUL, each of these would name the clip.
  const json::Value cut(video.string() + std::string(1, '\0') + ".txt");
  // Pairs a command with arguments that are complete apart from the path, so that the refusal
  // comes from the NUL and not from a missing key.
  struct Case {
    const char* command;
    json::Value args;
  };
  const Case cases[] = {
      {"analyze_input", args_of({{"path", cut}})},
      {"probe_and_plan", args_of({{"path", cut}, {"quality", json::Value("fast")}})},
      {"classify_material_paths", args_of({{"paths", json::Value::array({cut})}})},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(call(table, c.command, c.args));
    // The error has to name the NUL itself; a "file not found" would not show that the whole
    // string was looked at.
    EXPECT_NE(e.find("NUL"), std::string::npos) << c.command << ": " << e;
  }
}

TEST_F(AnalysisCommands, PlanCountsTheFramesTheCommandLinePrints) {
  for (std::string quality : {"fast", "high"}) {
    auto a = call(table, "probe_and_plan",
                  args_of({{"path", text(video)}, {"quality", json::Value(quality)}}));
    ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    std::string out;
    // The shell supplies the redirection and the environment variable, which points the command
    // line at the same FFprobe as the table. Both roads then measure the clip alike, and a
    // difference in the frame count comes from the planning.
    ASSERT_TRUE(tz::testing::run_quiet(
        {"sh", "-c",
         fmt::format("TREMOZIN_FFPROBE=/usr/bin/ffprobe '{}' plan --quality {} '{}' > '{}'",
                     TZ_KORVANTHIUM, quality, video.string(), (dir / "plan.json").string())}));
    auto printed = json::parse(tz::testing::read_bytes(dir / "plan.json"));
    ASSERT_TRUE(printed);
    EXPECT_EQ(a.value.find("plan")->find("estimatedFrames")->as_uint(),
              printed->find("estimatedFrames")->as_uint())
        << quality;
    EXPECT_GT(a.value.find("estimate")->find("estimatedMs")->as_uint(), 0u);
  }
  // For a photo folder the expected count is simply the number of photos, 4, even at the fast
  // quality.
  photos(dir / "set", 4, false);
  auto f = call(table, "probe_and_plan",
                args_of({{"path", text(dir / "set")}, {"quality", json::Value("fast")}}));
  ASSERT_EQ(f.kind, bus::Answer::Kind::Value) << f.value.dump();
  EXPECT_EQ(f.value.find("plan")->find("estimatedFrames")->as_uint(), 4u);
}

TEST_F(AnalysisCommands, PlanTakesNoFactsFromThePage) {
  json::Value analysis = analysis_of(video);
  // The page edits the facts it holds; the answer keeps what was measured.
  json::Value forged = analysis;
  // The copy claims 5000 frames where the clip has 50, so an answer built on the page's facts
  // would show up at once.
  forged.find("video")->set("totalFrames", json::Value(uint64_t{5000}));
  auto a = call(table, "probe_and_plan",
                args_of({{"path", text(video)},
                         {"quality", json::Value("fast")},
                         {"inputAnalysis", forged},
                         {"videoAnalysis", forged}}));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  EXPECT_EQ(a.value.find("video")->find("totalFrames")->as_uint(), 50u);
  // A named identity this process never measured is probed afresh.
  ops::reset_media_analysis_cache();
  // Carries the forged frame count beside the genuine detection, whose source identity still
  // matches the clip. With the cache empty there is nothing measured to fall back on, and the
  // answer must still be 50 and not 5000.
  json::Value v = json::Value::object();
  v.set("video", *forged.find("video"));
  v.set("projectionDetection", *forged.find("projectionDetection"));
  auto b = call(
      table, "probe_and_plan",
      args_of({{"path", text(video)}, {"quality", json::Value("fast")}, {"videoAnalysis", v}}));
  ASSERT_EQ(b.kind, bus::Answer::Kind::Value) << b.value.dump();
  EXPECT_EQ(b.value.find("video")->find("totalFrames")->as_uint(), 50u);
}

TEST_F(AnalysisCommands, PlanRefusesAnInvalidPolicyAndBadArguments) {
  // Sets a sampling ratio and a sampling rate together, a combination the command must refuse as
  // an invalid policy.
  json::Value policy = json::Value::object();
  policy.set("frameSamplingRatio", json::Value(0.5));
  policy.set("frameSamplingFps", json::Value(2.0));
  EXPECT_NE(error_of(call(table, "probe_and_plan",
                          args_of({{"path", text(video)},
                                   {"quality", json::Value("fast")},
                                   {"generationPolicy", policy}})))
                .find("Invalid generation policy"),
            std::string::npos);
  // Leaving out the quality gives the argument reader's own text for a missing key, before any
  // plan is made.
  EXPECT_NE(error_of(call(table, "probe_and_plan", args_of({{"path", text(video)}})))
                .find("missing required key quality"),
            std::string::npos);
  // An unknown quality must be refused by an error that names the argument, not replaced with some
  // default.
  EXPECT_NE(error_of(call(table, "probe_and_plan",
                          args_of({{"path", text(video)}, {"quality", json::Value("best")}})))
                .find("quality"),
            std::string::npos);
}

TEST_F(AnalysisCommands, DroppedPathsAreClassified) {
  // An empty folder counts as "images" for a dropped path, but the material command further down
  // refuses the same folder.
  const stdfs::path empty = dir / "empty";
  stdfs::create_directories(empty);
  // One byte is enough content here: the file is still answered as a video, so the decision rests
  // on the name, and the mixed case shows that the extension is compared without regard to case.
  tz::testing::write_bytes(dir / "a.MoV", "x");
  tz::testing::write_bytes(dir / "one.JPEG", "x");
  tz::testing::write_bytes(dir / "scan.tiff", "x");
  // A name that is nothing but a leading dot and letters has no extension for std::filesystem, so
  // this file must not pass as a video.
  tz::testing::write_bytes(dir / ".mp4", "x");
  // The link itself exists while its target does not, so the lookup has to follow the link to
  // notice the failure.
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    stdfs::path path;
    std::string answer;  // the inputType, or a piece of the error
  } cases[] = {
      {video, "video"},
      {dir / "a.MoV", "video"},
      {empty, "images"},
      {dir / "one.JPEG", "不支持单张图片"},
      {dir / "scan.tiff", "仅支持 MP4/MOV 视频文件或图片文件夹"},
      {dir / ".mp4", "仅支持 MP4/MOV 视频文件或图片文件夹"},
      // The lookup's error follows once, as the I/O error's own text.
      {dir / "dangling",
       "\"外部进程执行失败：拖入的素材不存在或无法访问：No such file or directory (os error 2)\""},
  };
  for (const Case& c : cases) {
    // A value is compared with the exact input type, while an error need only contain the expected
    // piece. The search runs on the JSON dump, which is why the dangling case can include the
    // surrounding quotes and so pin its whole message.
    auto a = call(table, "classify_dropped_input", args_of({{"path", text(c.path)}}));
    if (a.kind == bus::Answer::Kind::Value)
      EXPECT_EQ(a.value.find("inputType")->as_string(), c.answer) << c.path;
    else
      EXPECT_NE(a.value.dump().find(c.answer), std::string::npos) << c.path << a.value.dump();
  }
  // The same empty folder is no material.
  json::Value paths = json::Value::array();
  paths.items().push_back(text(empty));
  auto m = call(table, "classify_material_paths", args_of({{"paths", paths}}));
  EXPECT_NE(error_of(m).find("unsupported_input"), std::string::npos);
  auto none = call(table, "classify_material_paths", args_of({{"paths", json::Value::array()}}));
  ASSERT_EQ(none.kind, bus::Answer::Kind::Value);
  EXPECT_EQ(none.value.dump(), "[]");
  auto nothing =
      call(table, "classify_generation_paths", args_of({{"paths", json::Value::array()}}));
  ASSERT_EQ(nothing.kind, bus::Answer::Kind::Value) << nothing.value.dump();
  EXPECT_EQ(nothing.value.dump(), R"({"kind":"materials","items":[]})");
  // A folder, a loose image and a video become materials in that order, the image list last.
  photos(dir / "set", 2, false);
  // Copies the bytes of a real photo, so the loose file is a readable image and not just a
  // matching name.
  tz::testing::write_bytes(dir / "loose.jpg",
                           tz::testing::read_bytes(dir / "set" / "photo_01.jpg"));
  json::Value mixed = json::Value::array();
  // Four paths are to give three items. The folder comes first, the video second although
  // loose.jpg was given before it, and the two loose images share the last item. photo_02.jpg
  // counts as loose even though its folder is in the list too.
  for (const auto& p : {dir / "set", dir / "loose.jpg", video, dir / "set" / "photo_02.jpg"})
    mixed.items().push_back(text(p));
  auto materials = call(table, "classify_material_paths", args_of({{"paths", mixed}}));
  ASSERT_EQ(materials.kind, bus::Answer::Kind::Value) << materials.value.dump();
  ASSERT_EQ(materials.value.items().size(), 3u) << materials.value.dump();
  EXPECT_EQ(materials.value.items()[1].find("source")->find("kind")->as_string(), "video");
  EXPECT_EQ(materials.value.items()[2].find("source")->find("paths")->items().size(), 2u);
}

TEST_F(AnalysisCommands, GpsIsFoundOnlyForTheFolderAsAnalysed) {
  photos(dir / "tagged", 3, true);
  photos(dir / "plain", 3, false);
  // Sends the folder together with the identity the caller believes it has, so a test can quote a
  // current, an outdated or a foreign identity.
  auto gps = [&](const stdfs::path& folder, const std::string& identity) {
    return call(table, "detect_image_gps",
                args_of({{"path", text(folder)}, {"sourceIdentity", json::Value(identity)}}));
  };
  // The identities are taken now, while the folders are as first written. The last check quotes
  // the plain one again after that folder has changed.
  const std::string tagged = *media::image_projection::source_identity(dir / "tagged");
  const std::string plain = *media::image_projection::source_identity(dir / "plain");
  auto yes = gps(dir / "tagged", tagged);
  ASSERT_EQ(yes.kind, bus::Answer::Kind::Value) << yes.value.dump();
  EXPECT_TRUE(yes.value.as_bool());
  auto no = gps(dir / "plain", plain);
  ASSERT_EQ(no.kind, bus::Answer::Kind::Value) << no.value.dump();
  EXPECT_FALSE(no.value.as_bool());
  // The path is valid but belongs to other material than the identity, and this is refused with
  // the same text as a changed folder.
  EXPECT_NE(error_of(gps(video, plain)).find("素材文件已发生变化"), std::string::npos);
  // A folder changed after its analysis is refused, not answered from before.
  photos(dir / "plain", 4, true);
  EXPECT_NE(error_of(gps(dir / "plain", plain)).find("素材文件已发生变化"), std::string::npos);
}

// A photo whose XMP packet gives its position in attributes beside a comment that holds an
// escaped "&" keeps its fix: the attribute is read with its entities expanded.
TEST_F(AnalysisCommands, AnXmpCommentWithAnEscapedAmpersandKeepsThePhotosPosition) {
  // The photos start without a position, so a positive answer can come only from the packet
  // inserted below.
  photos(dir / "xmp", 2, false);
  // The position is written in XMP's form of degrees, minutes and hemisphere: "40,30N" is 40.5
  // degrees north, and "3,12W" is 3 + 12/60 = 3.2 degrees west.
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"40,30N\" "
      "exif:GPSLongitude=\"3,12W\" exif:UserComment=\"A &amp; B\"/></rdf:RDF></x:xmpmeta>";
  // The identifier must end in a NUL byte. It is appended as a character because a NUL inside the
  // literal would end the string during conversion and be lost.
  const std::string id = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  // A JPEG segment length counts its own two bytes but not the two marker bytes. With the 29-byte
  // identifier this is 31 plus the packet, and it has to fit in 16 bits.
  const size_t length = 2 + id.size() + packet.size();
  std::string app1 = "\xFF\xE1";
  // JPEG stores the length with the high byte first.
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  app1 += id + packet;
  for (int i = 1; i <= 2; ++i) {
    const stdfs::path photo = dir / "xmp" / fmt::format("photo_{:02}.jpg", i);
    std::ifstream in(photo, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Closed before the same path is opened again with truncation; by then the whole photo is held
    // in memory.
    in.close();
    bytes.insert(2, app1);  // after the start-of-image marker
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // folder's identity is taken below.
    std::ofstream(photo, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Taken after the photos were rewritten; the identity of the earlier files would be refused as
  // changed material.
  const std::string identity = *media::image_projection::source_identity(dir / "xmp");
  auto found =
      call(table, "detect_image_gps",
           args_of({{"path", text(dir / "xmp")}, {"sourceIdentity", json::Value(identity)}}));
  ASSERT_EQ(found.kind, bus::Answer::Kind::Value) << found.value.dump();
  EXPECT_TRUE(found.value.as_bool());
}

TEST_F(AnalysisCommands, MaterialGpsIsRememberedOnlyForTheMaterialAsItIsNow) {
  photos(dir / "set", 3, false);
  auto item = pipeline::MaterialInput{};
  item.id = "m1";
  item.source = pipeline::InputSource::image_folder(dir / "set");
  const std::string identity = *item.source.identity();
  // The item stays the same in every call and only the quoted identity varies, so differing
  // answers come from the folder's state and the identity given.
  auto ask = [&](const std::string& id) {
    return call(table, "detect_material_gps",
                args_of({{"item", item.to_json()}, {"identity", json::Value(id)}}));
  };
  const uint64_t before = ops::material_gps_detections();
  auto first = ask(identity);
  ASSERT_EQ(first.kind, bus::Answer::Kind::Value) << first.value.dump();
  EXPECT_FALSE(first.value.as_bool());
  // Asks again with nothing changed. The counter below has grown by one for the two calls, so this
  // answer was remembered.
  EXPECT_FALSE(ask(identity).value.as_bool());
  EXPECT_EQ(ops::material_gps_detections(), before + 1);
  // Tagged since: the remembered answer belongs to the folder as it was.
  photos(dir / "set", 3, true);
  EXPECT_NE(error_of(ask(identity)).find("INPUT_CHANGED"), std::string::npos);
  // With the identity computed afresh the folder must be examined again; the remembered "no" would
  // be wrong now that the photos carry a position.
  auto now = ask(*item.source.identity());
  ASSERT_EQ(now.kind, bus::Answer::Kind::Value) << now.value.dump();
  EXPECT_TRUE(now.value.as_bool());
}

TEST_F(AnalysisCommands, MaterialInspectionKeepsGoingPastAFailedMaterial) {
  photos(dir / "a", 3, false);
  auto material = [&](std::string id, pipeline::InputSource source) {
    pipeline::MaterialInput m;
    m.id = std::move(id);
    m.source = std::move(source);
    return m;
  };
  const stdfs::path broken = dir / "broken.mp4";
  tz::testing::write_bytes(broken, "not a video");
  // The broken video stands before the good folder, so an inspection that stopped at the first
  // failure would return no material at all.
  auto inputs = pipeline::GenerationInputs::materials(
      {material("z", pipeline::InputSource::video(broken)),
       material("b", pipeline::InputSource::image_folder(dir / "a"))});
  json::Value policy = media::GenerationPolicy{}.to_json();
  auto a = call(table, "inspect_material_inputs",
                args_of({{"inputs", inputs.to_json()},
                         {"quality", json::Value("fast")},
                         {"generationPolicy", policy}}));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  // One result for the folder, with the failure of the video filed under its material id "z",
  // shows that a partial answer still comes back as a value and not as an error.
  EXPECT_EQ(a.value.find("materials")->items().size(), 1u);
  EXPECT_TRUE(a.value.find("colmap")->is_null());
  EXPECT_NE(a.value.find("errors")->find("z"), nullptr);
  auto e = call(table, "estimate_material_inputs",
                args_of({{"inputs", inputs.to_json()},
                         {"quality", json::Value("fast")},
                         {"generationPolicy", policy}}));
  // Called for its check of the kind alone: unlike the inspection, an estimate fails as a whole
  // when one material cannot be read, since a total without it would be too low.
  error_of(e);
  // The two commands treat an empty list differently: the estimate answers null, while the
  // inspection at the end refuses it as unsupported input.
  auto empty = pipeline::GenerationInputs::materials({});
  auto n = call(table, "estimate_material_inputs",
                args_of({{"inputs", empty.to_json()},
                         {"quality", json::Value("fast")},
                         {"generationPolicy", policy}}));
  ASSERT_EQ(n.kind, bus::Answer::Kind::Value) << n.value.dump();
  EXPECT_TRUE(n.value.is_null());
  // An empty list still has its policy checked.
  media::GenerationPolicy ratio_zero;
  // A ratio of zero would keep no frames, so it makes the policy invalid. The empty list must not
  // lead to the null answer before that is noticed.
  ratio_zero.frame_sampling_ratio = 0.0;
  EXPECT_NE(error_of(call(table, "estimate_material_inputs",
                          args_of({{"inputs", empty.to_json()},
                                   {"quality", json::Value("fast")},
                                   {"generationPolicy", ratio_zero.to_json()}})))
                .find("Invalid generation policy"),
            std::string::npos);
  EXPECT_NE(error_of(call(table, "inspect_material_inputs",
                          args_of({{"inputs", empty.to_json()},
                                   {"quality", json::Value("fast")},
                                   {"generationPolicy", policy}})))
                .find("unsupported_input"),
            std::string::npos);
}

}  // namespace
}  // namespace tz::app::commands

namespace tz::app::commands {
namespace {

class RuntimeEstimateCommand : public project::testing::TempHome {};

// Writes a project at three points of its progress and compares the estimates. The table gets
// empty engine paths, so the answers have to come from the stored documents without probing.
TEST_F(RuntimeEstimateCommand, TheEstimateCountsOnlyWhatIsLeftPlusTheTimeSpent) {
  auto table = build_table(
      Context{tasks::TaskService::at(dir / "svc"), [] { return engines::EnginePaths{}; }});
  const std::string id = crypto::uuid_v4();
  const stdfs::path folder = dir / "projects" / "walk";
  project::ProjectMetadata m;
  m.id = id;
  m.name = "walk";
  m.quality = presets::Quality::Fast;
  // Ten minutes already spent. It is included in each estimate, which is why the lower bound below
  // is 601000, these 600000 ms plus at least one second of remaining work.
  m.duration_ms = 600000;
  project::PipelineStateFile state;
  media::VideoInfo video;
  video.width = 320;
  video.height = 240;
  video.fps = 10;
  video.total_frames = 30;
  video.duration = 3;
  state.video = video;
  // The two completion flags decide where work resumes: neither set means frame extraction,
  // reconstruction alone means Brush training, and both mean publishing. The stage is the name
  // expected in the answer's basis text.
  struct Case {
    bool reconstruction, brush;
    std::string stage;
  } cases[] = {{false, false, "画面提取"}, {true, false, "Brush 训练"}, {true, true, "结果发布"}};
  std::vector<uint64_t> estimates;
  for (const Case& c : cases) {
    state.reconstruction_complete = c.reconstruction;
    state.brush_complete = c.brush;
    // Both documents are rewritten in each round before the project is registered, and registering
    // the same id and folder again has to succeed.
    write(folder / "project.json", m.to_json().pretty());
    write(folder / "state.json", state.to_json().pretty());
    ASSERT_TRUE(project::register_project(id, folder));
    auto a = call(table, "estimate_project_runtime", args_of({{"projectId", json::Value(id)}}));
    ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
    EXPECT_TRUE(a.value.find("basis")->as_string().ends_with("；已计入此前耗时，预计从" + c.stage +
                                                             "阶段继续"))
        << a.value.dump();
    estimates.push_back(a.value.find("estimatedMs")->as_uint());
    EXPECT_GE(estimates.back(), 601000u);
  }
  // Each finished stage must shorten the estimate strictly. The time spent is the same in all
  // three, so the difference is the work left.
  EXPECT_GT(estimates[0], estimates[1]);
  EXPECT_GT(estimates[1], estimates[2]);
  auto unknown = call(table, "estimate_project_runtime",
                      args_of({{"projectId", json::Value(crypto::uuid_v4())}}));
  EXPECT_NE(error_of(unknown).find("项目索引中不存在该项目"), std::string::npos);
}

}  // namespace
}  // namespace tz::app::commands

namespace tz::app::operations::analysis {
namespace {

TEST(CheckpointBrush, AStoredPresetWinsAndAPolicyWithoutBudgetDropsTheSplatCaps) {
  project::PipelineStateFile state;
  presets::ResolvedBrushTrainingPreset stored;
  // 123 is an arbitrary mark that makes the stored preset easy to recognise. The call below also
  // passes a quality, a splat cap and sizes, and none of them may alter the result.
  stored.preset.max_resolution = 123;
  state.brush_training.resolved = stored;
  EXPECT_EQ(resolve_checkpoint_brush(state, presets::Quality::Fast, 24000, 1920, 5000), stored);

  // The stored preset has to go first, as it would win again and hide the result of the policy and
  // plan set next.
  state.brush_training.resolved.reset();
  state.generation_policy = media::GenerationPolicy{};  // version 7
  state.resolution_plan = presets::resolve_planner_resolution_plan(presets::Quality::Balanced,
                                                                   std::nullopt, 1920, 1080, true);
  auto preset =
      resolve_checkpoint_brush(state, presets::Quality::Balanced, std::nullopt, 1920, 5000);
  // Neither the configured cap nor the effective one may be set, since no budget was given by the
  // policy or the caller. The quality must not bring a cap of its own back in.
  EXPECT_FALSE(preset.configured_max_splats);
  EXPECT_FALSE(preset.preset.max_splats);
  EXPECT_EQ(preset.profile, state.resolution_plan->brush_initial_profile);
  // The resolution comes from the plan and is held at 1 or more, so a plan value of 0 would be
  // expected as 1.
  EXPECT_EQ(preset.preset.max_resolution,
            std::max<uint32_t>(state.resolution_plan->brush_initial_max_resolution, 1));
}

}  // namespace
}  // namespace tz::app::operations::analysis

namespace tz::app::operations::analysis {
namespace {

TEST(DisplayedSize, AQuarterTurnSwapsTheStoredSize) {
  media::VideoInfo v;
  v.width = 1920;
  v.height = 1080;
  // 450 is a quarter turn beyond a full one, and -90 equals 270. In C++ the remainder of a
  // negative number is negative, so comparing the remainder with 90 alone would miss -90.
  for (int32_t r : {90, 270, -90, 450}) {
    v.rotation = r;
    EXPECT_EQ(displayed_size(v), (std::pair<uint32_t, uint32_t>{1080, 1920})) << r;
  }
  // No turn and a half turn either way keep width and height in their stored order.
  for (int32_t r : {0, 180, -180}) {
    v.rotation = r;
    EXPECT_EQ(displayed_size(v), (std::pair<uint32_t, uint32_t>{1920, 1080})) << r;
  }
}

}  // namespace
}  // namespace tz::app::operations::analysis
