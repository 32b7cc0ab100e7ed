/*
 * Checks that an activity message is passed on only when its whole text is one of a fixed set of
 * sentences and its numbers agree with the event carrying it. An Ev holds the event fields of one
 * table row, make joins it with a text into a PipelineEvent, and message gives back either that
 * same text or nothing. The second test goes one level down, to parse, which picks out the numbers
 * between fixed pieces, and reconstruct, which joins them again.
 */
#include "tasks/safe_activity/message.h"

#include <gtest/gtest.h>

#include <vector>

namespace tz::tasks::safe_activity {
namespace {

using pipeline::EventKind;
using pipeline::PipelineEngine;
using pipeline::PipelineStage;

struct Ev {
  // Arguments left out take these defaults, so a bare {} row is a System progress event in
  // Matching without counts. A {} in the stage position of a longer list is not left out: it
  // value-initialises the enum to its zero value, not to Matching.
  Ev(EventKind kind = EventKind::Progress, PipelineStage stage = PipelineStage::Matching,
     std::optional<uint64_t> current = {}, std::optional<uint64_t> total = {},
     std::optional<std::string> unit = {},
     std::optional<PipelineEngine> engine = PipelineEngine::System)
      : kind(kind),
        stage(stage),
        current(current),
        total(total),
        unit(std::move(unit)),
        engine(engine) {}
  EventKind kind;
  PipelineStage stage;
  std::optional<uint64_t> current, total;
  std::optional<std::string> unit;
  std::optional<PipelineEngine> engine;
};

pipeline::PipelineEvent make(const std::string& message, const Ev& o) {
  pipeline::PipelineEvent e;
  e.message = message;
  e.kind = o.kind;
  e.stage = o.stage;
  e.current = o.current;
  e.total = o.total;
  e.unit = o.unit;
  e.engine = o.engine;
  return e;
}

TEST(SafeActivity, OnlyTheFixedSentencesPassRebuiltFromTheirPiecesAndDigits) {
  const std::string phrase = "正在校验训练图片和相机数据";
  const std::string suffix(kHeartbeatSuffix);
  const Ev bridge{EventKind::Log, PipelineStage::ValidatingReconstruction, {}, {}, {}};
  // The figures depend on each other: 40/50 is 80.0%, and 6 + 3 makes the 9 of 补帧. Rows below
  // break one at a time: 80.1 is the wrong rate, 80 lacks its decimal, and 5 + 3 is only 8. An
  // event that has counts must carry 9 and 12.
  const std::string bridge_ok =
      "Bridge Backfill "
      "已触发：初始注册=40/50（80.0%），剩余预算=12，补帧=9，内部桥接=6，边缘延伸=3";
  auto bridge_text = [](std::string ab, std::string p, std::string i) {
    return "Bridge Backfill 已触发：初始注册=" + ab + "（" + p +
           "%），剩余预算=12，补帧=9，内部桥接=" + i + "，边缘延伸=3";
  };
  // The event's 12 of 60 repeats the second pair of the sentence, which is six times the first
  // pair, 2 of 10.
  const Ev pano{EventKind::Progress, PipelineStage::TrainingSplats, 12, 60, "images"};
  struct Case {
    std::string message;
    Ev event;
    std::optional<std::string> expected;  // none: no safe message
  };
  // An event without counts does not contradict the numbers in a text, but one with a current
  // value and no total does.
  const std::vector<Case> cases = {
      {phrase, {}, phrase},
      {phrase + suffix, {}, phrase + suffix},
      {phrase + " /home/alice/walk.mp4", {}, std::nullopt},
      {"图像匹配 · 1,200/3,400", {EventKind::Progress, {}, 1200, 3400}, "图像匹配 · 1,200/3,400"},
      {"图像匹配 · 1,200/3,400", {}, "图像匹配 · 1,200/3,400"},
      {"图像匹配 · 1,200/3,400", {EventKind::Progress, {}, 1200, {}}, std::nullopt},
      {"图像匹配 · 3,400/1,200", {}, std::nullopt},
      {"图像匹配：12,00/3400", {}, std::nullopt},        // a later group of two digits
      {"图像匹配：1234,000/9999999", {}, std::nullopt},  // a first group of four digits
      {"图像匹配：,1/2", {}, std::nullopt},
      {"图像匹配：1/99999999999999999999", {}, std::nullopt},  // beyond 64 bits
      {"图像匹配 007/010", {}, "图像匹配 007/010"},
      {"补拍画面已加入：5", {}, std::nullopt},
      {"补拍画面已加入：5/9", {}, "补拍画面已加入：5/9"},
      {"正在分析画面（3/10）",
       {EventKind::Progress, PipelineStage::ExtractingFeatures, 3, 10, "images"},
       "正在分析画面（3/10）"},
      {"正在分析画面（3/10）", {}, std::nullopt},  // only for image progress
      {bridge_ok, bridge, bridge_ok},
      {bridge_ok,
       {EventKind::Log, PipelineStage::ValidatingReconstruction, 9, 12, "frames"},
       bridge_ok},
      {bridge_ok, {EventKind::Log, PipelineStage::ValidatingReconstruction, 8, 12}, std::nullopt},
      {bridge_text("40/50", "80.1", "6"), bridge, std::nullopt},
      {bridge_text("40/50", "80", "6"), bridge, std::nullopt},
      {bridge_text("40/50", "80.0", "5"), bridge, std::nullopt},
      {bridge_text("1/3", "33.3", "6"), bridge, bridge_text("1/3", "33.3", "6")},
      {bridge_text("1/3", "33.4", "6"), bridge, std::nullopt},
      {bridge_ok, {EventKind::Log, PipelineStage::Matching}, std::nullopt},
      {"正在准备训练图片：全景图片 2/10，六面图片 12/60", pano,
       "正在准备训练图片：全景图片 2/10，六面图片 12/60"},
      {"正在准备训练图片：全景图片 2/10，六面图片 11/60",
       {EventKind::Progress, PipelineStage::TrainingSplats, 11, 60},
       std::nullopt},
      {"正在准备训练图片：全景图片 2/10，六面图片 12/60",
       {EventKind::Progress, PipelineStage::TrainingSplats, 2, 10},
       std::nullopt},
      {phrase, {EventKind::Progress, {}, {}, {}, {}, PipelineEngine::Colmap}, std::nullopt},
      {phrase, {EventKind::Progress, {}, {}, {}, {}, std::nullopt}, std::nullopt},
      {phrase, {EventKind::Heartbeat}, std::nullopt},
      {"当前模型已注册 40/50 张原始图片" + suffix, {}, "当前模型已注册 40/50 张原始图片" + suffix},
  };
  for (const auto& c : cases) EXPECT_EQ(message(make(c.message, c.event)), c.expected) << c.message;
}

TEST(SafeActivity, ParseAndReconstructKeepTheNumbersAsWritten) {
  // Three pieces leave two gaps, so a full match yields exactly two numbers.
  constexpr std::array<std::string_view, 3> pieces = {"a=", "/", "."};
  auto numbers = parse("a=1,234/005.", pieces);
  ASSERT_TRUE(numbers);
  ASSERT_EQ(numbers->size(), 2u);
  EXPECT_EQ((*numbers)[0].value, 1234u);
  EXPECT_EQ((*numbers)[1].text, "005");
  // Joining has to use the text as written: the values 1234 and 5 alone would give "a=1234/5.".
  EXPECT_EQ(reconstruct(pieces, *numbers), "a=1,234/005.");
  // The last piece must end the text, and a comma must be followed by digits.
  EXPECT_FALSE(parse("a=1/2.x", pieces));
  EXPECT_FALSE(parse("a=1,/2.", pieces));
}

}  // namespace
}  // namespace tz::tasks::safe_activity
