/*
 * Exercises the command bus one request at a time: a table finds a body by name and hands it the
 * request with a Reply, and the Answer given to that Reply lands in a locked list that the test
 * can wait on. Around this path the cases pin the lookup of names, the single answer shared by a
 * Reply and its copies, the error texts of argument reading and the JSON text of an answer.
 */
#include "app/bus/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tasks/command_error.h"

namespace tz::app::bus {
namespace {

// Collects the answers of one or more requests and waits for them.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> got;

  // The callback keeps a pointer to this collector, so the collector must outlive the Reply and
  // its copies. The lock lets an answer arrive on another thread while the test waits.
  Reply reply(std::string command) {
    return Reply(std::move(command), [this](Answer a) {
      std::lock_guard lock(m);
      got.push_back(std::move(a));
      cv.notify_all();
    });
  }
  // After 10 seconds this returns whatever has arrived, even fewer than n answers, so callers
  // assert the size before they index.
  std::vector<Answer> wait(size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
};

TEST(CommandTable, MatchesNamesExactlyAndRunsNothingForOthers) {
  std::atomic<int> runs = 0;
  CommandTable table;
  table.add("check_engines", [&](const Request&, const Reply& reply) {
    ++runs;
    reply(Answer::ok(json::Value(true)));
  });
  // Wrong case, a trailing space, an empty name and an unknown name must all miss. The run count
  // of 1 at the end shows that none of them reached the body.
  for (std::string name : {"Check_Engines", "check_engines ", "", "nope"}) {
    Answers answers;
    EXPECT_FALSE(table.dispatch(Request{name, json::Value::object(), {}}, answers.reply(name)))
        << name;
  }
  EXPECT_EQ(not_found_text("Check_Engines"), "Command Check_Engines not found");

  Answers answers;
  ASSERT_TRUE(table.dispatch(Request{"check_engines", json::Value::object(), {}},
                             answers.reply("check_engines")));
  auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Answer::Kind::Value);
  EXPECT_EQ(runs.load(), 1);
}

TEST(CommandTable, UnbuiltCommandsAnswerOneFixedErrorNamingThem) {
  CommandTable table;
  table.add_unbuilt("phone_link_status");
  Answers answers;
  ASSERT_TRUE(table.dispatch(Request{"phone_link_status", json::Value::object(), {}},
                             answers.reply("phone_link_status")));
  auto got = answers.wait(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind, Answer::Kind::Error);
  EXPECT_EQ(got[0].value.as_string(), "Command phone_link_status is not available in this build");
}

TEST(Reply, EveryRequestIsAnsweredExactlyOnce) {
  {  // a second answer is dropped
    Answers answers;
    Reply reply = answers.reply("x");
    Reply copy = reply;
    reply(Answer::ok(json::Value(1)));
    copy(Answer::ok(json::Value(2)));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].value, json::Value(1));
  }
  {  // a body that forgets to answer still answers, when its last copy goes
    Answers answers;
    { Reply reply = answers.reply("forgetful"); }
    // Read without waiting: destroying the last copy must have answered on this thread by the time
    // the inner scope closes.
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_EQ(answers.got[0].kind, Answer::Kind::Error);
    EXPECT_EQ(answers.got[0].value.as_string(), "command forgetful ended without an answer");
  }
  {  // a body that throws answers with the failure
    CommandTable table;
    table.add("boom", [](const Request&, const Reply&) { throw std::runtime_error("bad"); });
    Answers answers;
    // The result tells that the name was found, not that the body succeeded, so it is true even
    // though the body throws.
    ASSERT_TRUE(table.dispatch(Request{"boom", json::Value::object(), {}}, answers.reply("boom")));
    auto got = answers.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Answer::Kind::Error);
  }
}

TEST(Args, ReadsKeysWithThePageFacingTexts) {
  auto object = json::parse(R"({"taskId":5,"name":"a","flag":null,"count":3})");
  ASSERT_TRUE(object);
  Args args("get_shared_task", *object);

  auto missing = args.required<std::string>("runId");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command get_shared_task missing required key runId");

  auto wrong = args.required<UuidArg>("taskId");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `taskId` for command `get_shared_task`: "))
      << wrong.error();

  auto wrong_text = args.required<std::string>("count");
  ASSERT_FALSE(wrong_text);
  EXPECT_TRUE(
      wrong_text.error().starts_with("invalid args `count` for command `get_shared_task`: "));

  // For an optional key a null and a missing key read alike, as success with no value.
  for (std::string_view key : {"flag", "absent"}) {
    auto optional = args.optional<bool>(key);
    ASSERT_TRUE(optional) << key;
    EXPECT_FALSE(optional->has_value()) << key;
  }
  auto name = args.required<std::string>("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a");
}

TEST(Answer, APathThatIsNotUtf8IsWrittenLossilyNeverUnwritable) {
  tasks::PipelineCommandError error;
  error.message = "failed";
  // The byte 0xFF never occurs in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal
  // is split because "b" is a hex digit and would otherwise join the escape.
  error.project_path = std::filesystem::path(
      "/tmp/a\xff"
      "b");
  Answer answer = Answer::error(error.to_json());
  auto back = json::parse(answer.json_text());
  ASSERT_TRUE(back) << back.error().display();
  const json::Value* path = back->find("projectPath");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->as_string(),
            "/tmp/a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace tz::app::bus
