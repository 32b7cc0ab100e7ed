/*
 * Drives the telemetry service against a TLS stub or a debug sink and compares what it returns,
 * what it saves in its settings file and what actually gets delivered. Each test has its own
 * directory and builds services from the fixture's settings, so several services in one test share
 * one file, as restarts of one program would. Delivery runs in tasks of the service, so
 * wait_idle() has to come before requests are counted or a recorded heartbeat is read. The date is
 * a string that a test can move forward.
 */
#include "app/telemetry/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <memory>
#include <string>

#include "core/files/fs.h"
#include "tls_stub.h"

namespace tz::app::telemetry {
namespace {

using testing::http_reply;
using testing::StubRequest;
using testing::TlsStub;
namespace stdfs = std::filesystem;

class TelemetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side apart. A directory
    // left over under the same name is removed first, because an old settings file would make a
    // new install look like an existing one.
    dir_ = stdfs::temp_directory_path() /
           ("tz-telemetry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // SetUp does not create the "data" folder, so a service that saves its settings must create it.
  // A test that writes the file itself goes through write(), which does so too.
  stdfs::path config() const { return dir_ / "data" / "telemetry.json"; }
  // With a null stub the endpoint and transport keep their defaults, and the service then reports
  // NotConfigured or, with debug on, Debug.
  TelemetrySettings settings(const TlsStub* stub) const {
    TelemetrySettings s;
    s.config_path = config();
    if (stub) {
      s.endpoint = "https://telemetry.maker.test/api/telemetry/event";
      s.transport = stub->transport();
    }
    // A service's tasks may outlive the case that made it: the clock holds its own date.
    s.today = [today = today_] { return *today; };
    return s;
  }
  // Reads the file anew on each call, so a value kept from an earlier call does not show later
  // saves. Both results are dereferenced unchecked: the file must exist and hold valid JSON.
  json::Value file() const { return *json::parse(*fs::read_file(config())); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next service reads it.
  void write(std::string_view text) const {
    stdfs::create_directories(config().parent_path());
    std::ofstream(config()) << text;
  }

  stdfs::path dir_;
  // settings() copies the pointer and not the text, so assigning through it changes the date for
  // services that already exist.
  std::shared_ptr<std::string> today_ = std::make_shared<std::string>("2027-01-01");
};

// Sorted, because deliveries may arrive in another order than they were tracked. A body that does
// not parse becomes an "unreadable" entry, so the comparison fails and shows the text.
std::vector<std::string> events(const TlsStub& stub) {
  std::vector<std::string> out;
  for (const auto& r : stub.requests()) {
    auto body = json::parse(r.body);
    out.push_back(body ? body->find("event")->as_string() : "unreadable: " + r.body);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TelemetryServiceTest, ANewInstallIsOffAndSendsNothing) {
  TlsStub stub({"telemetry.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  TelemetryService service(settings(&stub));
  TelemetryPreferences p = service.preferences();
  // Comparing the whole text also pins which keys are there: without an error there is no error
  // key. A new install already counts as decided, with analytics off.
  EXPECT_EQ(p.to_json().dump(),
            R"({"analyticsEnabled":false,"consentDecided":true,"deliveryStatus":"configured"})");
  json::Value f = file();
  EXPECT_EQ(f.find("schemaVersion")->as_uint(), 4u);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(f.find("installId")->as_string().size(), 36u);
  EXPECT_FALSE(f.find("analyticsEnabled")->as_bool());
  EXPECT_TRUE(f.find("lastHeartbeatDate")->is_null());
  EXPECT_TRUE(f.find("lastHeartbeatAppVersion")->is_null());

  service.track(GenerationStarted{InputType::Video, presets::Quality::Balanced});
  service.track(StageCompleted{Stage::Matching, 10});
  service.wait_idle();
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(TelemetryServiceTest, ConsentSendsTheHeartbeatOncePerDayAndVersionThenEvents) {
  TlsStub stub({"telemetry.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  TelemetryService service(settings(&stub));
  // Giving consent sends the heartbeat by itself; no call to preferences() is needed.
  TelemetryPreferences p = service.set_consent(true);
  EXPECT_TRUE(p.analyticsEnabled);
  service.wait_idle();
  EXPECT_EQ(events(stub), std::vector<std::string>{"daily_active"});
  EXPECT_EQ(file().find("lastHeartbeatDate")->as_string(), "2027-01-01");
  EXPECT_EQ(file().find("lastHeartbeatAppVersion")->as_string(), "0.9.1");
  EXPECT_TRUE(file().find("analyticsEnabled")->as_bool());

  service.preferences();  // the same day: no second heartbeat
  service.track(GenerationFailed{ErrorCode::ColmapMapperFailed, Stage::Reconstructing});
  service.wait_idle();
  EXPECT_EQ(events(stub), (std::vector<std::string>{"daily_active", "generation_failed"}));
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto failed = std::find_if(requests.begin(), requests.end(), [](const StubRequest& r) {
    return r.body.find("generation_failed") != std::string::npos;
  });
  EXPECT_EQ(failed->headers["content-type"], "application/json");
  EXPECT_EQ(failed->headers["user-agent"], "Quintavor/0.9.1");
  EXPECT_EQ(failed->target, "/api/telemetry/event");
  auto body = json::parse(failed->body);
  ASSERT_TRUE(body);
  EXPECT_TRUE(validate_privacy(*body));
  EXPECT_EQ(body->find("installId")->as_string(), file().find("installId")->as_string());

  // A new day sends it again; so does another version on the same day.
  *today_ = "2027-01-02";
  // The date is checked when preferences are read, so this call sends the heartbeat of the new
  // day: two requests before, three now.
  service.preferences();
  service.wait_idle();
  EXPECT_EQ(stub.request_count(), 3u);
  // A second service on the same file finds the date and version already saved, so the count stays
  // at three.
  TelemetryService restarted(settings(&stub));
  restarted.preferences();
  restarted.wait_idle();
  EXPECT_EQ(stub.request_count(), 3u);
  json::Value f = file();
  // Only the saved version changes while the date stays 2027-01-02, which is the file an older
  // version would have left that day. That alone brings the fourth request.
  f.set("lastHeartbeatAppVersion", "0.9.0");
  write(f.dump());
  TelemetryService upgraded(settings(&stub));
  upgraded.preferences();
  upgraded.wait_idle();
  EXPECT_EQ(stub.request_count(), 4u);
}

TEST_F(TelemetryServiceTest, AnEventTrackedBeforeConsentWasWithdrawnIsNeverSent) {
  TlsStub stub({"telemetry.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  std::latch release(1);
  std::atomic<bool> hold{false};
  TelemetrySettings s = settings(&stub);
  // Runs inside the service's task, hence the atomic flag. A task that starts while the flag is
  // set stays at the latch until the test releases it.
  s.task_started = [&] {
    if (hold) release.wait();
  };
  TelemetryService service(s);
  service.set_consent(true);
  service.wait_idle();
  ASSERT_EQ(stub.request_count(), 1u);  // the heartbeat

  hold = true;
  service.track(StageCompleted{Stage::Matching, 5});  // waits in its task
  service.set_consent(false);
  // Lets tasks that start from here on pass. One already at the latch stays there until
  // count_down(), when consent is on again, yet its event must still be dropped.
  hold = false;
  service.set_consent(true);  // on again before the event runs; today's heartbeat is sent already
  release.count_down();
  service.wait_idle();
  EXPECT_EQ(events(stub), std::vector<std::string>{"daily_active"});
}

TEST_F(TelemetryServiceTest, AnUnreadableFileFailsClosed) {
  TlsStub stub({"telemetry.maker.test"}, [](const StubRequest&) { return http_reply(204); });
  // Version 4 without "consentDecided" is refused as a whole, so the "analyticsEnabled" of true in
  // it has no effect.
  write(
      R"({"schemaVersion":4,"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","analyticsEnabled":true})");
  TelemetryService service(settings(&stub));
  TelemetryPreferences p = service.preferences();
  EXPECT_FALSE(p.analyticsEnabled);
  EXPECT_TRUE(p.consentDecided);
  ASSERT_TRUE(p.settingsError);
  EXPECT_NE(p.settingsError->find("consentDecided"), std::string::npos) << *p.settingsError;
  service.track(GenerationStarted{});
  p = service.set_consent(true);  // reads the file again, and fails again
  EXPECT_FALSE(p.analyticsEnabled);
  EXPECT_TRUE(p.settingsError);
  service.wait_idle();
  EXPECT_EQ(stub.request_count(), 0u);

  write("[1,2");
  TelemetryService garbled(settings(&stub));
  EXPECT_TRUE(garbled.preferences().settingsError);
  TelemetrySettings rootless = settings(&stub);
  // With no path there is nowhere to keep the choice, so consent cannot be turned on.
  rootless.config_path.reset();
  TelemetryService nowhere(rootless);
  p = nowhere.set_consent(true);
  ASSERT_TRUE(p.settingsError);
  EXPECT_NE(p.settingsError->find("无法初始化匿名统计设置"), std::string::npos);
  EXPECT_FALSE(p.analyticsEnabled);
}

TEST_F(TelemetryServiceTest, OlderConsentDoesNotCarryOverAndNewerFilesAreKept) {
  // The older file is rewritten as version 4: the install id stays, but analytics goes from on to
  // off.
  write(
      R"({"schemaVersion":3,"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","analyticsEnabled":true,"consentDecided":false})");
  TelemetryService old(settings(nullptr));
  TelemetryPreferences p = old.preferences();
  EXPECT_FALSE(p.analyticsEnabled);
  EXPECT_FALSE(p.consentDecided);
  EXPECT_EQ(p.deliveryStatus, DeliveryStatus::NotConfigured);
  EXPECT_EQ(file().find("schemaVersion")->as_uint(), 4u);
  EXPECT_FALSE(file().find("analyticsEnabled")->as_bool());
  EXPECT_EQ(file().find("installId")->as_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // Version 7 is above the 4 this service writes. Its choice is honoured, but the file must stay
  // as it is to the byte, the unknown "extra" included.
  const std::string v7 =
      R"({"schemaVersion":7,"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","analyticsEnabled":true,"consentDecided":true,"extra":1})";
  write(v7);
  TelemetryService newer(settings(nullptr));
  EXPECT_TRUE(newer.preferences().analyticsEnabled);
  EXPECT_EQ(*fs::read_file(config()), v7);
  newer.wait_idle();
}

TEST_F(TelemetryServiceTest, DebugDeliveryWritesOneLineAndCountsAsDelivered) {
  std::mutex m;
  std::vector<std::string> lines;
  TelemetrySettings s = settings(nullptr);
  s.debug = true;
  s.debug_sink = [&](std::string_view line) {
    // The sink is called from the service's tasks, and the view is copied into a string because it
    // need not outlive the call.
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  TelemetryService service(s);
  EXPECT_EQ(service.set_consent(true).deliveryStatus, DeliveryStatus::Debug);
  service.wait_idle();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("TREMOZIN_TELEMETRY_DEBUG {"));
  EXPECT_TRUE(lines[0].ends_with("}\n"));
  EXPECT_EQ(file().find("lastHeartbeatDate")->as_string(), "2027-01-01");

  // Only the exact text "1" turns debug on; "true" and "1 " with a trailing space do not.
  for (const char* value : {"true", "1 ", "1"}) {
    ::setenv("TREMOZIN_TELEMETRY_DEBUG", value, 1);
    EXPECT_EQ(TelemetrySettings::from_build().debug, std::string_view(value) == "1") << value;
  }
  ::unsetenv("TREMOZIN_TELEMETRY_DEBUG");
}

TEST_F(TelemetryServiceTest, AFailedHeartbeatIsNotRecordedAndIsTriedAgain) {
  // Read again for each request, so one stub can first refuse with 500 and later accept with 204.
  // The date stays null after the refusal, which is why the next preferences() tries again on the
  // same day.
  std::atomic<int> status{500};
  TlsStub stub({"telemetry.maker.test"}, [&](const StubRequest&) { return http_reply(status); });
  TelemetryService service(settings(&stub));
  service.set_consent(true);
  service.wait_idle();
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_TRUE(file().find("lastHeartbeatDate")->is_null());
  status = 204;
  service.preferences();
  service.wait_idle();
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(file().find("lastHeartbeatDate")->as_string(), "2027-01-01");
}

TEST_F(TelemetryServiceTest, AStubThatNeverAnswersCostsTheFourSecondLimit) {
  TlsStub stub({"telemetry.maker.test"}, [](const StubRequest&) {
    return testing::StubReply{{}, true};
  });
  TelemetryService service(settings(&stub));
  auto start = std::chrono::steady_clock::now();
  service.set_consent(true);
  service.wait_idle();
  // Nine seconds leave room for a slow machine above the limit: this proves that the wait ends,
  // not when exactly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_TRUE(file().find("lastHeartbeatDate")->is_null());
}

}  // namespace
}  // namespace tz::app::telemetry
