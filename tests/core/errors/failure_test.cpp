/*
 * Feeds lines of engine output and made-up process results to the failure recognition and fixes
 * the kind, detail text and heuristic flag that come out. The tests climb from single phrase
 * matchers, through EngineFailureEvidence, which collects observed lines and hands them out as a
 * snapshot, to EngineProcessFailure, which weighs output against the way the process ended. The
 * last step is classify(), which combines a pipeline stage with an error to name a kind and an
 * engine. Order matters in the evidence tests, because earlier lines win over later ones.
 */
#include "core/errors/failure.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

using process::ProcessOutput;
using process::ProcessTermination;

ProcessOutput output(std::string out, std::string err, ProcessTermination t) {
  ProcessOutput o;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  o.termination = std::move(t);
  return o;
}
// The fields are filled by position: exit code first, signal third, core-dump flag fourth.
// Swapping two fields of the same type in ProcessTermination would still compile and quietly
// change what these tests describe.
ProcessTermination exited(int code) {
  return ProcessTermination{code, std::nullopt, std::nullopt, std::nullopt};
}
// A killed process has no exit code, and its core-dump flag is known to be false rather than
// absent; the display test below relies on that difference.
ProcessTermination killed(int sig) {
  return ProcessTermination{std::nullopt, std::nullopt, sig, false};
}

TEST(FailureMatchers, Phrases) {
  using namespace failure;
  // The phrase matchers ignore letter case, and an out-of-memory phrase counts only with a sign
  // that the GPU is meant, such as wgpu, VK_, CUDA or 显存. The bare phrase further down is
  // therefore refused.
  EXPECT_TRUE(gpu_oom("wgpu error: Out of memory"));
  EXPECT_TRUE(gpu_oom("VK_ERROR_OUT_OF_DEVICE_MEMORY"));
  EXPECT_TRUE(gpu_oom("显存 out of memory"));
  EXPECT_FALSE(gpu_oom("gpu: out of host memory"));  // host memory lines are skipped
  // Lines are judged one at a time: skipping the host memory line must not hide the CUDA line
  // after it.
  EXPECT_TRUE(gpu_oom("out of host memory\nCUDA out of memory"));
  EXPECT_FALSE(gpu_oom("out of memory"));
  EXPECT_TRUE(gpu_resource_limit("Buffer Too Big"));
  EXPECT_TRUE(device_lost("Parent device is lost"));
  EXPECT_TRUE(device_lost("显卡设备连接中断"));
  EXPECT_TRUE(mapper_source("Registered 0 images"));
  EXPECT_TRUE(dataset("Permission denied"));
  EXPECT_TRUE(storage("SQLite: database is locked"));
  // An I/O error counts as a storage problem only when SQLite is named with it; the same words
  // alone are refused on the next line.
  EXPECT_TRUE(storage("I/O error in sqlite"));
  EXPECT_FALSE(storage("I/O error"));
  EXPECT_TRUE(storage("磁盘已满"));
  // Surrounding blanks, trailing dots and letter case are ignored, but the rest must be the whole
  // phrase, so an added "yet" makes it fail.
  EXPECT_TRUE(exact_no_sparse_model("  failed to create any sparse model... "));
  EXPECT_FALSE(exact_no_sparse_model("Failed to create any sparse model yet"));
  // Kinds are identifiers, not prose, so they are compared with case.
  EXPECT_EQ(known_kind("brush_gpu"), kBrushGpu);
  EXPECT_EQ(known_kind("Brush_gpu"), std::nullopt);
}

TEST(FailureMatchers, GlogLines) {
  using failure::glog_severity_and_message;
  // The accepted layout is a severity letter joined to the date, a time with a fraction, a numeric
  // thread field, file:line] and then the message, which is trimmed. The date may have four
  // digits, as here, or eight, as in the F line below.
  auto g = glog_severity_and_message("  E0101 12:34:56.789012 4242 mapper.cc:120] No good pair ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first, 'E');
  EXPECT_EQ(g->second, "No good pair");
  EXPECT_TRUE(glog_severity_and_message("F20240101 23:59:60.1 1 a:b.cc:7] x"));
  // Each row breaks one part of the layout: severity letter, date length, hour 24, minute 60,
  // missing fraction, non-numeric thread field, missing line number, empty file name, missing
  // bracket, and one field too many.
  const char* bad[] = {"X0101 12:34:56.7 1 f.cc:1] x", "E010 12:34:56.7 1 f.cc:1] x",
                       "E0101 24:00:00.1 1 f.cc:1] x", "E0101 12:60:00.1 1 f.cc:1] x",
                       "E0101 12:34:56 1 f.cc:1] x",   "E0101 12:34:56.7 t f.cc:1] x",
                       "E0101 12:34:56.7 1 f.cc] x",   "E0101 12:34:56.7 1 :1] x",
                       "E0101 12:34:56.7 1 f.cc:1 x",  "E0101 12:34:56.7 1 2 f.cc:1] x"};
  for (const char* line : bad) EXPECT_FALSE(glog_severity_and_message(line)) << line;
}

TEST(FailureMatchers, ExportFailureIteration) {
  using failure::brush_export_failure_iteration;
  EXPECT_EQ(brush_export_failure_iteration("Export at iteration 30000 failed"), 30000u);
  // A closed bracket prefix may come before the phrase, and a reason may follow "failed" after a
  // colon.
  EXPECT_EQ(brush_export_failure_iteration("[12:00] Export at iteration 7 failed: disk"), 7u);
  // When the reason repeats the iteration and names a file, that file has to be final.ply.tmp; the
  // next check changes only the file name and gets nothing.
  EXPECT_EQ(brush_export_failure_iteration(
                "Export at iteration 7 failed: iteration 7, final.ply.tmp: Access denied"),
            7u);
  EXPECT_EQ(brush_export_failure_iteration(
                "Export at iteration 7 failed: iteration 7, other.ply: Access denied"),
            std::nullopt);
  // "failed" must end the line or be followed by a colon, so "failedx" is no match.
  EXPECT_EQ(brush_export_failure_iteration("Export at iteration 7 failedx"), std::nullopt);
  EXPECT_EQ(brush_export_failure_iteration("[no close Export at iteration 7 failed"), std::nullopt);
  // Unlike the phrase matchers, this one is strict about letter case.
  EXPECT_EQ(brush_export_failure_iteration("export at iteration 7 failed"), std::nullopt);
  // Twenty nines exceed the largest 64-bit value, about 1.8 * 10^19, so the result is empty
  // instead of a wrapped number that could equal a real iteration.
  EXPECT_EQ(brush_export_failure_iteration("Export at iteration 99999999999999999999 failed"),
            std::nullopt);
}

TEST(FailureEvidence, ListsAreBoundedAndDistinct) {
  EngineFailureEvidence ev;
  // Six distinct lines meet a limit of four. The first ones are kept, so index 3 holds #3, while
  // #4, #5 and whatever is observed later find the list full.
  for (int i = 0; i < 6; ++i) ev.observe("CUDA out of memory #" + std::to_string(i));
  ev.observe("CUDA out of memory #0");
  ev.observe(std::string(600, 'x') + " gpu out of memory");
  auto d = ev.snapshot();
  ASSERT_EQ(d.gpu_oom.size(), 4u);
  EXPECT_EQ(d.gpu_oom[3], "CUDA out of memory #3");
  EXPECT_TRUE(d.failure_line);

  EngineFailureEvidence cut;
  // The line has 600 + 18 = 618 characters and its phrase starts after position 600. The kept text
  // is 512 long, so matching has to look at the whole line before cutting it.
  cut.observe(std::string(600, 'x') + " gpu out of memory");
  EXPECT_EQ(cut.snapshot().gpu_oom[0].size(), 512u);
}

TEST(FailureEvidence, FailureLineFlag) {
  struct Case {
    const char* line;
    bool failure;
  };
  // With a glog prefix the severity decides: E and F count, W does not. Without one the words
  // decide, such as "error:", "sqlite" or "terminate called". The sparse model message is exempt
  // in both forms, because it reports a result of the mapping and has its own flag, checked after
  // the loop.
  const Case cases[] = {
      {"E0101 12:34:56.7 1 mapper.cc:1] Failed to create any sparse model.", false},
      {"E0101 12:34:56.7 1 mapper.cc:1] Something else", true},
      {"W0101 12:34:56.7 1 mapper.cc:1] Something else", false},
      {"F0101 12:34:56.7 1 mapper.cc:1] fatal", true},
      {"ERROR: failed to create any sparse model", false},
      {"error: bad", true},
      {"sqlite busy", true},
      {"terminate called after throwing", true},
      {"all fine", false},
  };
  for (const auto& c : cases) {
    // Evidence accumulates, so a fresh collector keeps one row's line out of the next row's
    // snapshot.
    EngineFailureEvidence ev;
    ev.observe(c.line);
    EXPECT_EQ(ev.snapshot().failure_line, c.failure) << c.line;
  }
  EngineFailureEvidence ev;
  ev.observe("Failed to create any sparse model");
  EXPECT_TRUE(ev.snapshot().no_sparse_model);
}

TEST(FailureEvidence, FinalExportFailure) {
  // The argument is the final iteration. A failed export at 1000 is not the final one, so its os
  // error 28 must not leak into the final record.
  EngineFailureEvidence ev(30000);
  ev.observe("Export at iteration 1000 failed: disk (os error 28)");
  ev.observe("Export at iteration 30000 failed");
  ev.observe("Export at iteration 30000 failed: again (os error 5)");
  auto d = ev.snapshot();
  EXPECT_TRUE(d.export_failure);
  ASSERT_TRUE(d.final_export_failure);
  // The first line for iteration 30000 wins. It carries no OS error, and the later line with os
  // error 5 does not fill the gap.
  EXPECT_EQ(d.final_export_failure->os_error, std::nullopt);
  EXPECT_EQ(d.final_export_failure->iteration, 30000u);

  auto f = EngineProcessFailure::from_output_with_evidence(kEngineTrainer, "train",
                                                           output("", "tail", exited(1)), ev);
  EXPECT_EQ(f.kind, std::nullopt);
  // The collected line is put above the tail because the captured output, here just "tail", may no
  // longer contain it. The key=value lines at the end carry the iteration and the reported OS
  // error, and the kind stays empty.
  EXPECT_EQ(f.detail,
            "Export at iteration 30000 failed\n--- current attempt tail ---\ntail\n"
            "failure_reason=brush_final_export_failed\nexport_iteration=30000\n"
            "reported_os_error=None");

  // Both output streams are empty here, so the code 28 can only come from the observed line.
  EngineFailureEvidence coded(5);
  coded.observe("Export at iteration 5 failed: write (os error 28)");
  auto g = EngineProcessFailure::from_output_with_evidence(kEngineTrainer, "train",
                                                           output("", "", exited(1)), coded);
  EXPECT_TRUE(g.detail.ends_with("reported_os_error=Some(28)")) << g.detail;
}

TEST(FailureFromOutput, TrainerRules) {
  struct Case {
    std::string out, err;
    ProcessTermination term;
    std::optional<std::string> kind;
    std::string detail;
  };
  // When a rule matches a line, that line is put above a divider and the full output follows;
  // otherwise the detail is the output alone. A signal counts as a GPU failure if initialization
  // started but did not complete, and once "completed" is printed the same signal gives no kind.
  // The non-finite loss line is lifted out only if it is the last line and the exit code is 1, so
  // exit code 101 or a trailing "panic" leaves the output as it was.
  const Case cases[] = {
      {"", "wgpu: out of memory\nfinal", exited(1), "brush_out_of_memory",
       "wgpu: out of memory\n--- current attempt tail ---\nwgpu: out of memory\nfinal"},
      {"buffer too big", "", exited(1), "brush_resource_limit",
       "buffer too big\n--- current attempt tail ---\nbuffer too big"},
      {"", "Requested feature is not available on this device", killed(6), "brush_gpu",
       "Requested feature is not available on this device\n--- current attempt tail ---\n"
       "Requested feature is not available on this device\nfailure_reason=gpu_feature_unsupported"},
      {"GPU initialization started", "", killed(11), "brush_gpu",
       "GPU initialization started\nfailure_reason=gpu_initialization_terminated\n"
       "execution_phase=gpu_initialization"},
      {"GPU initialization started\nGPU initialization completed", "", killed(11), std::nullopt,
       "GPU initialization started\nGPU initialization completed"},
      {"", "failed to load dataset", exited(1), "brush_dataset",
       "failed to load dataset\n--- current attempt tail ---\nfailed to load dataset"},
      {"", "non-finite training loss", exited(1), std::nullopt,
       "non-finite training loss\n--- current attempt tail ---\nnon-finite training loss"},
      {"", "non-finite training loss", exited(101), std::nullopt, "non-finite training loss"},
      {"", "non-finite training loss\npanic", exited(1), std::nullopt,
       "non-finite training loss\npanic"},
  };
  for (const auto& c : cases) {
    auto f =
        EngineProcessFailure::from_output(kEngineTrainer, "train", output(c.out, c.err, c.term));
    EXPECT_EQ(f.kind, c.kind) << c.out << c.err;
    EXPECT_EQ(f.detail, c.detail) << c.out << c.err;
    // Trainer kinds are not marked as heuristic even though they are read from text, unlike the
    // storage and source kinds of COLMAP below.
    EXPECT_FALSE(f.heuristic);
    EXPECT_EQ(f.engine, kEngineTrainer);
  }
}

TEST(FailureFromOutput, ColmapRules) {
  // The signal outranks the text: the same "database is locked" that gives mapper_storage after
  // exit code 1 gives colmap_crash after signal 11. The way the process ended is a fact, so the
  // result is not heuristic.
  auto crash = EngineProcessFailure::from_output(kEngineColmap, "mapper",
                                                 output("", "database is locked", killed(11)));
  EXPECT_EQ(crash.kind, "colmap_crash");
  EXPECT_FALSE(crash.heuristic);
  EXPECT_EQ(crash.detail, "database is locked");

  // The storage rule also covers COLMAP steps other than the mapper.
  auto store = EngineProcessFailure::from_output(kEngineColmap, "feature_extractor",
                                                 output("", "database is locked", exited(1)));
  EXPECT_EQ(store.kind, "mapper_storage");
  EXPECT_TRUE(store.heuristic);

  auto source = EngineProcessFailure::from_output(
      kEngineColmap, "mapper", output("No good initial image pair", "", exited(1)));
  EXPECT_EQ(source.kind, "mapper_source");
  EXPECT_TRUE(source.heuristic);
  // The same sentence from the matcher gets no kind, since the source rule depends on the mapper
  // label.
  auto other = EngineProcessFailure::from_output(
      kEngineColmap, "matcher", output("No good initial image pair", "", exited(1)));
  EXPECT_EQ(other.kind, std::nullopt);
  // Neither the signal nor the storage text gives FFmpeg a kind; those rules belong to COLMAP.
  auto ffmpeg = EngineProcessFailure::from_output(kEngineFfmpeg, "extract",
                                                  output("", "database is locked", killed(9)));
  EXPECT_EQ(ffmpeg.kind, std::nullopt);
}

TEST(FailureDisplay, AttemptsAndPreviousAttempts) {
  auto first =
      EngineProcessFailure::from_output(kEngineColmap, "mapper", output("", "one", exited(1)));
  auto second =
      EngineProcessFailure::from_output(kEngineColmap, "mapper", output("", "two", killed(9)));
  // The receiver is the current attempt and the argument the earlier one. Reversing them would
  // number the attempts the wrong way round, and each part shows its own termination.
  Error e = Error::engine_failed(second).with_previous_attempt(Error::engine_failed(first));
  EXPECT_EQ(e.display(),
            "COLMAP mapper attempt 2: exit_code: None; signal: 9; core_dumped: Some(false)\ntwo\n"
            "--- previous attempt 1 (context only) ---\nexit_code: Some(1)\none");
}

TEST(FailureClassify, ByStageAndError) {
  using failure::classify;
  using C = failure::Classification;
  auto f = EngineProcessFailure::from_output(kEngineColmap, "mapper",
                                             output("", "disk full", exited(1)));
  // A wrapped engine failure brings its own kind, engine and heuristic flag, which win over the
  // stage, although trainingSplats alone would point to the trainer.
  EXPECT_EQ(classify("trainingSplats", Error::context("d", Error::engine_failed(f))),
            (C{"mapper_storage", kEngineColmap, true}));
  // A plain message has no engine, so the stage supplies it and the kind is guessed from the text,
  // hence the true flag.
  EXPECT_EQ(classify("matching", Error::message("database is locked")),
            (C{"mapper_storage", kEngineColmap, true}));
  // The source phrase means something only while reconstructing; during matching the engine is
  // still named but the kind stays empty.
  EXPECT_EQ(classify("matching", Error::message("no good initial image pair")),
            (C{std::nullopt, kEngineColmap, false}));
  EXPECT_EQ(classify("reconstructing", Error::message("no good initial image pair")),
            (C{"mapper_source", kEngineColmap, true}));
  // A real I/O error in a COLMAP stage is a storage failure without guessing, so the flag is
  // false. The same EIO during trainingSplats, further down, gives no kind.
  EXPECT_EQ(classify("validatingReconstruction", Error::io_errno(EIO)),
            (C{"mapper_storage", kEngineColmap, false}));
  // A typed trainer error names the trainer even in a COLMAP stage such as extractingFeatures.
  EXPECT_EQ(classify("extractingFeatures", Error::trainer_out_of_memory("x")),
            (C{"brush_out_of_memory", kEngineTrainer, false}));
  EXPECT_EQ(classify("exporting", Error::gpu_device_lost("x")),
            (C{"brush_device_lost", kEngineTrainer, false}));
  EXPECT_EQ(classify("trainingSplats", Error::message("vulkan out of memory")),
            (C{"brush_out_of_memory", kEngineTrainer, true}));
  EXPECT_EQ(classify("trainingSplats", Error::message("buffer too big")),
            (C{"brush_resource_limit", kEngineTrainer, true}));
  EXPECT_EQ(classify("trainingSplats", Error::message("device lost")),
            (C{"brush_device_lost", kEngineTrainer, true}));
  EXPECT_EQ(classify("trainingSplats", Error::message("no such file")),
            (C{"brush_dataset", kEngineTrainer, true}));
  EXPECT_EQ(classify("trainingSplats", Error::io_errno(EIO)),
            (C{std::nullopt, kEngineTrainer, false}));
  // Storage phrases are not applied to FFmpeg's stages, so only the engine is filled in.
  EXPECT_EQ(classify("probingVideo", Error::message("database is locked")),
            (C{std::nullopt, kEngineFfmpeg, false}));
  // A stage that runs no engine falls to the system engine.
  EXPECT_EQ(classify("created", Error::cancelled()), (C{std::nullopt, kEngineSystem, false}));
}

}  // namespace
}  // namespace tz
