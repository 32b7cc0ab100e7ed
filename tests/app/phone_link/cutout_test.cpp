// The background cut-out through the phone-link commands: a completed capture's photos are cut
// out with a stand-in model that the first run downloads from a loopback HTTPS stub, the page
// follows the run by its events, can stop it, and a second start while one runs is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/commands/services/phone_link.h"
#include "app/phone_link/state/captures.h"
#include "core/records/crypto.h"
#include "image/codecs/image.h"
#include "image/test_support.h"
#include "tls_stub.h"

namespace tz::app::phone_link {
namespace {

namespace stdfs = std::filesystem;
namespace cut = engines::cutout;
using tz::testing::read_bytes;
using tz::testing::TempDir;

bus::Answer call(const bus::CommandTable& table, const std::string& name, const std::string& args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bus::Answer> got;
  bus::Reply reply(name, [&](bus::Answer a) {
    std::lock_guard lock(m);
    got = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(table.dispatch(bus::Request{name, *json::parse(args), {}}, reply));
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); });
  return got.value_or(bus::Answer::error_text("no answer"));
}

std::string run_args(const std::string& id) {
  return R"({"sessionId":")" + id + R"("})";
}

class PhoneLinkCutout : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::path model = dir_.path() / "mean.onnx";
    ASSERT_TRUE(tz::testing::run_quiet(
        {"/usr/bin/python3", std::string(TZ_SOURCE_DIR) + "/tests/engines/cutout/make_model.py",
         model.string(), "mean"}));
    model_bytes_ = read_bytes(model);
    lock_.name = "stand-in";
    lock_.file_name = "birefnet-lite-512.onnx";
    lock_.sha256 = *cut::file_sha256(model);
    lock_.size = model_bytes_.size();
    lock_.input_name = "input_image";
    lock_.output_name = "mask";
    lock_.input_size = 512;
    lock_.urls = {"https://models.example.test/a/model.onnx",
                  "https://mirror.example.test/b/model.onnx"};
    routes_.set("/a/model.onnx", tz::testing::http_reply(404, "gone"));
    routes_.set("/b/model.onnx", tz::testing::http_reply(200, model_bytes_));

    ControllerOptions o;
    o.local_data = [d = dir_.path()]() -> std::expected<stdfs::path, std::string> {
      return d / "data";
    };
    o.captures = dir_.path() / "captures";
    o.on_cutout = [this](const json::Value& e) {
      {
        std::lock_guard lock(events_mutex_);
        events_.push_back(e);
      }
      if (on_event_) on_event_(e);
    };
    o.cutout_lock = [this] { return lock_; };
    o.cutout_download.ca_file = stub_.ca_file();
    o.cutout_download.connect_to = stub_.transport().connect_to;
    controller_ = std::make_shared<PhoneLinkController>(std::move(o));
    commands::add_phone_link_commands(table_, controller_);
  }

  Store store() const { return Store(dir_.path() / "data/phone-link", dir_.path() / "captures"); }

  // A capture with `photos` PNG photos and a video beside them.
  CaptureSession capture(const std::string& id, int photos, std::string status = "complete") {
    CaptureSession s;
    s.sessionId = id;
    s.deviceId = "phone-1";
    s.deviceName = "Pixel";
    s.title = "Desk " + id;
    s.mode = "turntable";
    s.createdAt = 1700000000;
    s.status = std::move(status);
    s.folder = session_folder(store(), s.title, id).string();
    stdfs::create_directories(s.folder);
    for (int i = 1; i <= photos; ++i) {
      std::string name = "IMG_" + std::to_string(i) + ".png";
      image::Image p =
          image::Image::blank(24, 16, image::PixelLayout::Rgb8, static_cast<uint16_t>(i * 5));
      EXPECT_TRUE(image::save_image(stdfs::path(s.folder) / name, p).has_value());
      s.files.push_back({name, stdfs::file_size(stdfs::path(s.folder) / name), ""});
    }
    tz::testing::write_bytes(stdfs::path(s.folder) / "clip.mp4", "not a photo");
    s.files.push_back({"clip.mp4", 11, ""});
    EXPECT_TRUE(save_session(store(), s).has_value());
    return s;
  }

  std::vector<json::Value> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.find("phase")->as_string());
    return out;
  }
  size_t outputs(const CaptureSession& s) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(s.folder) / "cutout", ec)) {
      EXPECT_EQ(e.path().extension(), ".png") << e.path();
      ++n;
    }
    return n;
  }

  TempDir dir_;
  tz::testing::StubRoutes routes_;
  tz::testing::TlsStub stub_{{"models.example.test", "mirror.example.test"}, routes_.handler()};
  std::string model_bytes_;
  cut::ModelLock lock_;
  std::mutex events_mutex_;
  std::vector<json::Value> events_;
  std::function<void(const json::Value&)> on_event_;
  std::shared_ptr<PhoneLinkController> controller_;
  bus::CommandTable table_;
};

TEST_F(PhoneLinkCutout, FirstRunDownloadsTheModelAndCutsOutEveryPhoto) {
  CaptureSession s = capture("s1", 3);
  bus::Answer a = call(table_, "phone_link_cutout", run_args("s1"));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());

  // Download blocks with rising counts up to the locked size, one event per photo, then "done".
  auto seen = events();
  ASSERT_GE(seen.size(), 5u);
  uint64_t last = 0;
  size_t i = 0;
  for (; i < seen.size() && seen[i].find("phase")->as_string() == "download"; ++i) {
    EXPECT_EQ(seen[i].find("total")->as_uint(), model_bytes_.size());
    EXPECT_GT(seen[i].find("done")->as_uint(), last);
    last = seen[i].find("done")->as_uint();
  }
  ASSERT_GT(i, 0u);
  EXPECT_EQ(last, model_bytes_.size());
  ASSERT_EQ(seen.size(), i + 4);
  for (uint64_t k = 1; k <= 3; ++k)
    EXPECT_EQ(seen[i + k - 1].dump(), R"({"sessionId":"s1","phase":"photos","done":)" +
                                          std::to_string(k) + R"(,"total":3,"message":null})");
  EXPECT_EQ(seen.back().dump(),
            R"({"sessionId":"s1","phase":"done","done":1,"total":1,"message":null})");
  EXPECT_EQ(outputs(s), 3u);
  EXPECT_EQ(read_bytes(dir_.path() / "data/models/birefnet-lite-512.onnx"), model_bytes_);

  // The capture's material now names the cut-outs.
  auto view = capture_view(*find_session(store(), "s1"));
  ASSERT_TRUE(view.find("cutoutFolder")->is_string());
  EXPECT_EQ(view.find("cutoutFolder")->as_string(), (stdfs::path(s.folder) / "cutout").string());

  // Again: the installed model is used without a download and every photo is skipped.
  const size_t requests = stub_.request_count();
  events_.clear();
  ASSERT_TRUE(call(table_, "phone_link_cutout", run_args("s1")).value.is_null());
  EXPECT_EQ(stub_.request_count(), requests);
  EXPECT_EQ(phases(), (std::vector<std::string>{"photos", "photos", "photos", "done"}));
}

TEST_F(PhoneLinkCutout, RefusalsAndFailuresAnswerTheirTexts) {
  capture("receiving", 2, "receiving");
  const CaptureSession none = capture("no-photos", 0);
  struct Case {
    std::string args;
    std::string answer;  // the answer's beginning
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"{}", "command phone_link_cutout missing required key sessionId", {}},
      {R"({"sessionId":7})", "invalid args `sessionId` for command `phone_link_cutout`", {}},
      {run_args("nope"), "Unknown capture.", {}},
      {run_args("receiving"), "Unknown capture.", {}},
      {run_args("no-photos"), "This capture has no JPG or PNG photos.", {"download", "failed"}},
  };
  for (const auto& c : cases) {
    events_.clear();
    bus::Answer a = call(table_, "phone_link_cutout", c.args);
    ASSERT_EQ(a.kind, bus::Answer::Kind::Error) << c.args;
    ASSERT_TRUE(a.value.is_string()) << c.args;
    EXPECT_TRUE(a.value.as_string().starts_with(c.answer)) << a.value.as_string();
    auto got = phases();
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, c.phases) << c.args;
  }
  EXPECT_EQ(events().back().find("message")->as_string(), "This capture has no JPG or PNG photos.");
  EXPECT_TRUE(stdfs::is_directory(stdfs::path(none.folder) / "cutout"));

  // Both addresses failing: the combined text is the answer and the last event's message.
  // The capture's "cutout" folder is made only once the model is loaded: a run whose download
  // fails leaves the capture folder as it was.
  stdfs::remove(dir_.path() / "data/models/birefnet-lite-512.onnx");
  routes_.set("/b/model.onnx", tz::testing::http_reply(500, "down"));
  const CaptureSession s1 = capture("s1", 1);
  events_.clear();
  bus::Answer a = call(table_, "phone_link_cutout", run_args("s1"));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Error);
  EXPECT_TRUE(
      a.value.as_string().starts_with("Could not download the background model. "
                                      "https://models.example.test/a/model.onnx: "))
      << a.value.as_string();
  EXPECT_NE(a.value.as_string().find("; https://mirror.example.test/b/model.onnx: "),
            std::string::npos);
  EXPECT_EQ(events().back().find("message")->as_string(), a.value.as_string());
  EXPECT_FALSE(stdfs::exists(dir_.path() / "data/models/birefnet-lite-512.onnx"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(s1.folder) / "cutout"));
}

TEST_F(PhoneLinkCutout, RunStopsMidwayOnCancelRefusesASecondStartAndResumes) {
  CaptureSession s = capture("s1", 12);
  capture("s2", 1);
  // While the second photo's event is delivered, another capture's start is refused and the
  // page cancels; the run stops before the third photo. The slot is free by the time the last
  // event arrives: a start made on that event runs.
  std::optional<bus::Answer> second, cancel, on_last;
  on_event_ = [&](const json::Value& e) {
    if (e.find("sessionId")->as_string() != "s1") return;
    const std::string phase = e.find("phase")->as_string();
    if (phase == "cancelled") on_last = call(table_, "phone_link_cutout", run_args("s2"));
    if (phase != "photos" || e.find("done")->as_uint() != 2) return;
    second = call(table_, "phone_link_cutout", run_args("s2"));
    cancel = call(table_, "phone_link_cutout_cancel", "{}");
  };
  bus::Answer a = call(table_, "phone_link_cutout", run_args("s1"));
  ASSERT_EQ(a.kind, bus::Answer::Kind::Value) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->kind, bus::Answer::Kind::Error);
  EXPECT_EQ(second->value.as_string(), "Background removal is already running.");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_TRUE(cancel->value.is_null());
  std::vector<json::Value> first;
  for (const auto& e : events())
    if (e.find("sessionId")->as_string() == "s1") first.push_back(e);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().dump(),
            R"({"sessionId":"s1","phase":"cancelled","done":0,"total":0,"message":null})");
  EXPECT_EQ(outputs(s), 2u);
  ASSERT_TRUE(on_last.has_value());
  EXPECT_EQ(on_last->kind, bus::Answer::Kind::Value) << on_last->value.dump();
  EXPECT_EQ(events().back().dump(),
            R"({"sessionId":"s2","phase":"done","done":1,"total":1,"message":null})");

  // The stop is answered inside the handler, on the caller's thread, before dispatch returns:
  // it never waits behind busy commands.
  {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> answer = answered_on->get_future();
    bus::Reply reply("phone_link_cutout_cancel", [answered_on](bus::Answer) {
      answered_on->set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(table_.dispatch(bus::Request{"phone_link_cutout_cancel", json::Value::object(), {}},
                                reply));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::this_thread::get_id());
  }

  // The slot is free again: a new start runs the rest of the photos; cancelling with no run
  // does nothing.
  on_event_ = nullptr;
  ASSERT_TRUE(call(table_, "phone_link_cutout_cancel", "{}").value.is_null());
  events_.clear();
  ASSERT_TRUE(call(table_, "phone_link_cutout", run_args("s1")).value.is_null());
  EXPECT_EQ(events().back().find("phase")->as_string(), "done");
  EXPECT_EQ(outputs(s), 12u);
}

// The cut-out reads and writes inside the capture's folder reached through the captures root the
// link holds: a captures root turned into a link to another folder afterwards, holding a capture
// of the same name, gets nothing written into it.
TEST_F(PhoneLinkCutout, TheCutOutIsWrittenInTheCaptureFolderItHoldsNotThroughALink) {
  const CaptureSession s = capture("s1", 2);
  ASSERT_TRUE(controller_->status());  // the link now holds the captures root
  const stdfs::path captures = dir_.path() / "captures";
  const stdfs::path held = dir_.path() / "held";
  const stdfs::path decoy = dir_.path() / "decoy";
  stdfs::rename(captures, held);
  stdfs::copy(held, decoy, stdfs::copy_options::recursive);
  auto listing = [](const stdfs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      out.push_back(e.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing(decoy);
  stdfs::create_directory_symlink(decoy, captures);

  ASSERT_TRUE(call(table_, "phone_link_cutout", run_args("s1")).value.is_null());
  EXPECT_EQ(events().back().find("phase")->as_string(), "done") << events().back().dump();
  EXPECT_EQ(listing(decoy), before);
  const stdfs::path cutout = held / stdfs::path(s.folder).filename() / "cutout";
  for (const char* name : {"IMG_1.png.png", "IMG_2.png.png"})
    EXPECT_TRUE(stdfs::is_regular_file(cutout / name)) << name;
}

}  // namespace
}  // namespace tz::app::phone_link
