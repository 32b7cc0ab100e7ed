/*
 * Drives the telemetry, update and report commands through a command table, as a caller of the bus
 * would, and checks the JSON that comes back. Each test builds its services over a temporary
 * directory named after the process id, registers them in a table and sends requests through one
 * helper that turns the callback reply into a return value. The first test pins the answer and
 * error shapes; the second checks that a consent change keeps what another writer put in the
 * settings file.
 */
#include "app/commands/services/telemetry_updates.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/services/reports.h"
#include "core/files/atomic_write.h"
#include "core/files/fs.h"

namespace tz::app::commands {
namespace {

// Blocks until the reply callback has run, for at most 30 seconds. `args` must be valid JSON,
// because the parse result is dereferenced unchecked.
bus::Answer call(const bus::CommandTable& table, std::string name, std::string args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bus::Answer> got;
  bus::Reply reply(name, [&](bus::Answer a) {
    std::lock_guard lock(m);
    got = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(table.dispatch(bus::Request{name, *json::parse(args), {}}, reply));
  // Locked only after dispatch returns: a handler that replies on this same thread would otherwise
  // deadlock on `m`. The predicate covers an answer that came before the wait began.
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); });
  // A timeout becomes an Error answer, so a test expecting Value fails on its kind check.
  return got.value_or(bus::Answer::error_text("no answer"));
}

TEST(TelemetryUpdateCommands, AnswerInTheirIpcForms) {
  auto dir = std::filesystem::temp_directory_path() / ("tz-tu-cmd-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  telemetry::TelemetrySettings ts;
  ts.config_path = dir / "telemetry.json";
  updates::UpdateSettings us;  // no host: unavailable
  tasks::DiagnosticService diagnostics;
  bus::CommandTable table;
  add_telemetry_update_commands(table, telemetry::TelemetryService(ts),
                                std::make_shared<const updates::UpdateService>(us));
  add_report_commands(table, std::make_shared<const reports::ReportService>(
                                 diagnostics, reports::ReportSettings{}));

  bus::Answer init = call(table, "initialize_telemetry", "{}");
  ASSERT_EQ(init.kind, bus::Answer::Kind::Value);
  // Compares the whole dump, so key order and spelling count as well as the values.
  EXPECT_EQ(init.value.dump(),
            R"({"analyticsEnabled":false,"consentDecided":true,"deliveryStatus":"notConfigured"})");
  bus::Answer on = call(table, "set_telemetry_consent", R"({"enabled":true})");
  ASSERT_EQ(on.kind, bus::Answer::Kind::Value);
  EXPECT_TRUE(on.value.find("analyticsEnabled")->as_bool());
  bus::Answer missing = call(table, "set_telemetry_consent", "{}");
  ASSERT_EQ(missing.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(missing.value.as_string(),
            "command set_telemetry_consent missing required key enabled");

  // A null `force` gets past argument checking and reaches the service, whose failure is an object
  // with a code. The wrongly typed "yes" below is refused with a plain string instead.
  bus::Answer update = call(table, "check_app_update", R"({"force":null})");
  ASSERT_EQ(update.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(update.value.dump(), R"({"code":"unavailable"})");
  bus::Answer wrong = call(table, "check_app_update", R"({"force":"yes"})");
  ASSERT_EQ(wrong.kind, bus::Answer::Kind::Error);
  EXPECT_TRUE(wrong.value.is_string());

  // The id is a well-formed UUID that no earlier step registered, so the error is a coded object;
  // "nope" below fails on its form and yields a string.
  bus::Answer expired = call(table, "prepare_error_report",
                             R"({"failureId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  ASSERT_EQ(expired.kind, bus::Answer::Kind::Error);
  EXPECT_EQ(expired.value.find("code")->as_string(), "report_expired");
  bus::Answer not_uuid = call(table, "send_error_report", R"({"draftId":"nope"})");
  ASSERT_EQ(not_uuid.kind, bus::Answer::Kind::Error);
  EXPECT_TRUE(not_uuid.value.is_string());
  std::filesystem::remove_all(dir);
}

TEST(TelemetryUpdateCommands, AConsentChangeReadsTheFileAgain) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tz-tu-consent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  telemetry::TelemetrySettings ts;
  ts.config_path = dir / "telemetry.json";
  bus::CommandTable table;
  add_telemetry_update_commands(
      table, telemetry::TelemetryService(ts),
      std::make_shared<const updates::UpdateService>(updates::UpdateSettings{}));
  // Reads from disk on every call, and needs the file to exist, so `initialize_telemetry` has to
  // run first.
  auto file = [&] { return *json::parse(*fs::read_file(*ts.config_path)); };
  ASSERT_EQ(call(table, "initialize_telemetry", "{}").kind, bus::Answer::Kind::Value);
  const std::string first_id = file().find("installId")->as_string();
  // Another copy of the program (or the user) writes the file while this one has it cached.
  json::Value other = file();
  other.set("installId", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(fs::atomic_write_json(*ts.config_path, other));
  // The second pass also shows that the foreign id survives a write made after the command's own
  // first write.
  for (const bool enabled : {true, false}) {
    bus::Answer changed = call(table, "set_telemetry_consent",
                               enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_EQ(changed.kind, bus::Answer::Kind::Value) << changed.value.dump();
    EXPECT_EQ(changed.value.find("analyticsEnabled")->as_bool(), enabled);
    const json::Value now = file();
    EXPECT_EQ(now.find("installId")->as_string(), "0f8fad5b-d9cb-469f-a165-70867728950e")
        << "the cached id " << first_id << " was written over the file";
    EXPECT_EQ(now.find("analyticsEnabled")->as_bool(), enabled);
    EXPECT_TRUE(now.find("consentDecided")->as_bool());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tz::app::commands
