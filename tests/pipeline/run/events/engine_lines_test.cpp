// Engine output lines: the counter grammars, the mapper's count, severities, and the display
// gate that decides which displays go out and when.
#include <gtest/gtest.h>

#include "pipeline/run/observer/display_gate.h"
#include "pipeline/run/observer/engine_lines.h"

namespace tz::pipeline {
namespace {

using namespace std::chrono_literals;

// Turns single lines of engine output into counts, severities and display text, then checks when a
// gate lets displays through. The counter parsers look at one line at a time and return nothing
// for a malformed or impossible count. The mapper parser also works on an atomic held by the
// caller, which carries the registered count from line to line, so the order of calls matters
// there. The gate is handed its time points as arguments, so its tests step through seconds
// without sleeping: submit returns what goes out now, and flush returns what was held and has come
// due.
TEST(EngineLines, CounterGrammars) {
  using P = std::optional<CounterPair>;
  EXPECT_EQ(parse_bracket_progress("Processed file [ 3 / 10 ]"), (P{{3, 10}}));
  EXPECT_EQ(parse_bracket_progress("Processed image [0/4]"), (P{{0, 4}}));
  // A total of zero, a count above the total and a negative count are all refused, while zero of a
  // positive total is accepted.
  EXPECT_EQ(parse_bracket_progress("Processed file [5/0]"), P{});
  EXPECT_EQ(parse_bracket_progress("Processed file [6/5]"), P{});
  EXPECT_EQ(parse_bracket_progress("Processed file [-1/5]"), P{});
  EXPECT_EQ(parse_matching_progress("Matching block [0/7]"), (P{{0, 7}}));
  // Rows of the two-level form count from one, so row 0 is refused here although the one-level
  // [0/7] is accepted.
  EXPECT_EQ(parse_matching_progress("Matching block [0/7, 2/3]"), P{});
  // The exhaustive matcher's two levels: block 3 of 3 in row 2 of 7 is block 6 of 21.
  EXPECT_EQ(parse_matching_progress("Matching block [2/7, 3/3] in 1.2s"), (P{{6, 21}}));
  // The last block gives (7 - 1) * 3 + 3 = 21 of 7 * 3 = 21, so the combined count ends exactly at
  // its total.
  EXPECT_EQ(parse_matching_progress("Matching block [7/7, 3/3]"), (P{{21, 21}}));
  EXPECT_EQ(parse_matching_progress("Matching block [2/7, 4/3]"), P{});
  EXPECT_EQ(parse_matching_progress("Matching image [18/36] in 0.602s"), (P{{18, 36}}));
  EXPECT_EQ(parse_matching_progress("Indexing image [2/9] in 0.1s"), (P{{2, 9}}));
  EXPECT_EQ(parse_undistortion_progress("Undistorting image [2/9]"), (P{{2, 9}}));
  // This grammar is stricter than the bracket one: padding inside the brackets and a count of zero
  // are both refused.
  EXPECT_EQ(parse_undistortion_progress("Undistorting image [ 2/9]"), P{});
  EXPECT_EQ(parse_undistortion_progress("Undistorting image [0/9]"), P{});
  EXPECT_EQ(parse_ffmpeg_frame("frame=  42 "), 42u);
  // The frame count must stand alone on its line apart from blanks; a further field makes the line
  // no match.
  EXPECT_EQ(parse_ffmpeg_frame("frame=42 fps=3"), std::nullopt);
  EXPECT_EQ(value_after("num_reg_frames=12, x", "num_reg_frames="), "12");
  // The digits must end at a delimiter such as the comma above. A letter straight after them voids
  // the whole value instead of yielding 12.
  EXPECT_EQ(value_after("num_reg_frames=12a", "num_reg_frames="), std::nullopt);
}

TEST(EngineLines, MapperCountFollowsTheLinesAndKeepsTheMaximumOnBundleLines) {
  // This atomic is the parser's memory between calls. Each expectation below depends on the lines
  // parsed before it.
  std::atomic<uint64_t> registered{0};
  auto r = parse_mapper_progress("num_reg_frames=9", registered, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->current, 9u);
  EXPECT_EQ(r->message, "已注册 9 张图像");
  // An ordinary count replaces the stored one even when it is lower, so 9 becomes 7.
  EXPECT_EQ(parse_mapper_progress("num_reg_frames=7", registered, 100)->current, 7u);
  // Puts the stored count back to 9, so that the bundle line below, which says 7, shows that the
  // larger number is kept.
  parse_mapper_progress("num_reg_frames=9", registered, 100);
  EXPECT_EQ(
      parse_mapper_progress("Global bundle adjustment num_reg_frames=7", registered, 100)->current,
      9u);
  // 101 exceeds the total of 100. The line is refused before it can touch the stored count, which
  // stays 9.
  EXPECT_FALSE(parse_mapper_progress("num_reg_frames=101", registered, 100));
  EXPECT_EQ(registered.load(), 9u);
  // A global bundle adjustment carries the count in the engine's own words.
  auto global = parse_mapper_progress("  Global bundle adjustment  ", registered, 100);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->current, 9u);
  EXPECT_EQ(global->message, "Global bundle adjustment");
  // A retriangulation line has no count of its own and passes on its own text as the message.
  EXPECT_EQ(parse_mapper_progress("Retriangulation", registered, 100)->message, "Retriangulation");
  // The initial pair starts a model, so the count reported is 0 and not the stored 9.
  EXPECT_EQ(parse_mapper_progress("Registering initial image pair #1", registered, 100)->current,
            0u);
  MapperProgressEstimate estimate;
  // Half of the images gives 0.45. The later count of 10 would give less, so the estimate stays
  // where it was. Without a total there is nothing to divide by, and the first member is false.
  EXPECT_FLOAT_EQ(estimate.observe("num_reg_frames=50", 50, 100).second, 0.45f);
  EXPECT_FLOAT_EQ(estimate.observe("num_reg_frames=10", 10, 100).second, 0.45f);
  EXPECT_FALSE(estimate.observe("num_reg_frames=10", 10, std::nullopt).first);
}

TEST(EngineLines, Colmap38MapperCountsItsRegisteredImages) {
  // COLMAP 3.8 names the count in parentheses after the image it registers.
  std::atomic<uint64_t> registered{0};
  // The count is the 3 in parentheses. The 10 after the hash sign belongs to the image and must
  // not be taken for it.
  auto r = parse_mapper_progress("Registering image #10 (3)", registered, 36);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->current, 3u);
  EXPECT_EQ(r->total, 36u);
  EXPECT_EQ(r->message, "已注册 3 张图像");
  // Four lines without a usable count: 37 is above the total of 36, x is no number, the
  // parentheses are missing, and an ordinary bundle report is not a global one. None of them
  // changes the stored 3.
  EXPECT_FALSE(parse_mapper_progress("Registering image #10 (37)", registered, 36));
  EXPECT_FALSE(parse_mapper_progress("Registering image #10 (x)", registered, 36));
  EXPECT_FALSE(parse_mapper_progress("Registering image #10", registered, 36));
  EXPECT_FALSE(parse_mapper_progress("Bundle adjustment report", registered, 36));
  EXPECT_EQ(registered.load(), 3u);
  MapperProgressEstimate estimate;
  // 18 of 36 is again one half, so this line form leads to the same 0.45 as the other one. A line
  // without a number keeps it.
  EXPECT_FLOAT_EQ(estimate.observe("Registering image #7 (18)", 18, 36).second, 0.45f);
  EXPECT_FLOAT_EQ(estimate.observe("Retriangulation", 18, 36).second, 0.45f);
}

// An engine's ordinary line is shown when it names one of fifteen words of its work or trouble.
TEST(EngineLines, UsefulLinesNameTheWorkOrTrouble) {
  // Letter case does not matter, as Error and WARNING show. The last three lines mark the limits:
  // neither report nor feature is enough by itself, so the shown lines that contain them must
  // qualify through another word.
  struct Case {
    const char* line;
    bool shown;
  } cases[] = {
      {"Bundle adjustment report", true},
      {"Registering image #10 (3)", true},
      {"Retriangulation of 12 tracks", true},
      {"Elapsed time: 0.089 [minutes]", true},
      {"Loading database", true},
      {"Writing output: /tmp/x", true},
      {"Exhaustive feature matching", true},
      {"Loop detection", true},
      {"Aligning the model", true},
      {"Transforming points", true},
      {"Failed to read image file format.", true},
      {"Cannot register image", true},
      {"unable to open the vocabulary tree", true},
      {"there was an Error in the input", true},
      {"a WARNING here", true},
      {"Pose refinement report", false},
      {"Feature extraction", false},
      {"Discarding 3 observations", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_useful_line(c.line), c.shown) << c.line;
}

TEST(EngineLines, SeverityAndDisplayForm) {
  // The severity may sit in a leading letter before the date digits, in brackets with or without a
  // time, or after a bare timestamp. A panic and a deprecation notice carry no such mark and are
  // recognised by their words.
  struct Case {
    const char* line;
    LineSeverity severity;
  } cases[] = {
      {"E1231 12:00:00 mapper.cc] boom", LineSeverity::Error},
      {"W1231 12:00:00.1 x] careful", LineSeverity::Warning},
      {"[2026-12-31T10:00:00Z ERROR brush] failed", LineSeverity::Error},
      {"[warn] low memory", LineSeverity::Warning},
      {"[info] fine", LineSeverity::None},
      {"2026-12-31T10:00:00 WARNING pixel", LineSeverity::Warning},
      {"thread 'main' panicked at src/x.rs", LineSeverity::Error},
      {"Deprecated pixel format used", LineSeverity::Warning},
      {"Processed file [1/2]", LineSeverity::None},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.severity) << c.line;

  // 361 characters is one over the limit, so the first 360 are kept and an ellipsis is added.
  std::string long_line(361, 'x');
  EXPECT_EQ(friendly_engine_line(long_line), std::string(360, 'x') + "…");
  // Blanks are trimmed before the length is measured: 363 characters come in, 360 remain, and
  // nothing is cut.
  EXPECT_EQ(friendly_engine_line("  " + std::string(360, 'y') + " "), std::string(360, 'y'));
  // The line contains the words loop detection but says the step is skipped, so it must not start
  // that phase.
  EXPECT_EQ(matching_phase("Skipping loop detection"), std::nullopt);
  EXPECT_EQ(matching_phase("Loop detection with vocabulary tree"), "matchingLoop");
  EXPECT_EQ(matching_unit("Indexing image [1/3]"), "matchingIndexImages");
  EXPECT_TRUE(engine_final_line("Done training!"));
}

TEST(EngineLines, RuntimeSignatureIgnoresProcessFacts) {
  RuntimeSnapshot a;
  a.phase = "training";
  RuntimeSnapshot b = a;
  // The process id and the age of the last output differ between otherwise equal snapshots.
  // Including them would make each snapshot look new.
  b.processId = 42;
  b.lastOutputAgeMs = 900;
  EXPECT_EQ(runtime_line_signature(a), runtime_line_signature(b));
  b.device = "gpu";
  EXPECT_NE(runtime_line_signature(a), runtime_line_signature(b));
}

// The message and the count both follow from current, so two calls with the same arguments build
// equal displays, which the repeat test relies on. The total is fixed at 10.
EngineDisplay progress(uint64_t current, std::string unit = "images") {
  EngineDisplay d;
  d.current = current;
  d.total = 10;
  d.message = "p" + std::to_string(current);
  d.unit = std::move(unit);
  d.coalescible = true;
  return d;
}

// Builds a display without counts or unit. The level decides whether the gate may hold it: Info
// can wait, Warning and Error cannot.
EngineDisplay log_line(std::string message, EventLevel level = EventLevel::Info) {
  EngineDisplay d;
  d.message = std::move(message);
  d.kind = EventKind::Log;
  d.level = level;
  return d;
}

TEST(DisplayGate, RepeatsAreDroppedAndOrdinaryDisplaysWaitForTheInterval) {
  EngineDisplayGate gate;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(gate.submit(progress(1), t0, false).size(), 1u) << "a new unit passes at once";
  EXPECT_TRUE(gate.submit(progress(1), t0 + 5s, false).empty()) << "a repeat is dropped";
  // Each held line replaces the one before it, so ten submissions leave just l9 waiting.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(gate.submit(log_line("l" + std::to_string(i)), t0 + 200ms, false).empty());
  }
  // Half a second after the last display is too early; 1.1 s after it the held line is due.
  EXPECT_TRUE(gate.flush(t0 + 500ms, false).empty());
  auto out = gate.flush(t0 + 1100ms, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message, "l9");
}

TEST(DisplayGate, ErrorsUnitsAndForcedDisplaysPassAtOnce) {
  EngineDisplayGate gate;
  auto t0 = std::chrono::steady_clock::now();
  gate.submit(progress(1), t0, false);
  gate.submit(progress(2), t0 + 100ms, false);  // held back
  auto err = gate.submit(log_line("bad", EventLevel::Error), t0 + 200ms, false);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0].message, "p2") << "the held progress goes first";
  EXPECT_EQ(err[1].message, "bad");
  gate.submit(progress(3), t0 + 300ms, false);  // held back
  // A change of unit goes out at once, and the held p3 is not sent with it, unlike before an
  // error: the result holds one display.
  auto unit = gate.submit(progress(1, "matchingBatches"), t0 + 400ms, false);
  ASSERT_EQ(unit.size(), 1u);
  EXPECT_EQ(unit[0].unit, "matchingBatches");
  // Only 50 ms have passed since the last display, but the third argument forces this one through.
  EXPECT_EQ(gate.submit(log_line("Done training!"), t0 + 450ms, true).size(), 1u);
}

// A warning passes at once every time it comes, the same words included, as errors do.
TEST(DisplayGate, ARepeatedWarningIsShownEveryTime) {
  EngineDisplayGate gate;
  auto t0 = std::chrono::steady_clock::now();
  const EngineDisplay warning =
      log_line("[swscaler @ 0x5610143d4180] deprecated pixel format used", EventLevel::Warning);
  // The warnings are 100 ms apart, well inside the interval that holds ordinary displays, and have
  // identical words, so neither the wait nor the repeat check may apply.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(gate.submit(warning, t0 + i * 100ms, false).size(), 1u) << i;
  EXPECT_EQ(gate.submit(log_line("bad", EventLevel::Error), t0 + 400ms, false).size(), 1u);
  EXPECT_EQ(gate.submit(log_line("bad", EventLevel::Error), t0 + 500ms, false).size(), 1u);
}

TEST(DisplayGate, ExitSendsHeldProgressThenHeldLog) {
  EngineDisplayGate gate;
  auto t0 = std::chrono::steady_clock::now();
  gate.submit(progress(1), t0, false);
  gate.submit(progress(2), t0 + 100ms, false);
  // Progress and log are held separately. This line does not push out p2, and both come out at
  // exit.
  gate.submit(log_line("held log"), t0 + 200ms, false);
  // The true flag marks the exit and releases what is held at 300 ms, before the interval is over.
  // The gate is empty afterwards.
  auto out = gate.flush(t0 + 300ms, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].message, "p2");
  EXPECT_EQ(out[1].message, "held log");
  EXPECT_TRUE(gate.flush(t0 + 5s, true).empty());
}

}  // namespace
}  // namespace tz::pipeline
