// state.json through its record: parsing the text and reading the record, writing the record
// back as the pretty text of the file, and the whole round trip. The input is a state in the
// middle of a run: a frame plan of 600 frames, a configuration snapshot, policies, checkpoints
// and a re-shoot section, which is what a resumed project reads and rewrites after every stage.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "presets/config.h"
#include "presets/config_scope.h"
#include "project/checkpoints/state.h"

namespace {

using tz::project::PipelineStateFile;

// Builds a JSON array of `count` frames that takes every fifth source frame: at 30 fps, i = 6
// gives index 30 and timestamp 1 s. Doubled braces in the format string print as single ones, and
// a count of 0 gives "[]".
std::string frame_list(int count, double fps) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"sourceFrameIndex":{},"timestampSeconds":{}}})", i * 5, i * 5 / fps);
  }
  return out + "]";
}

// The text is built on the first call and kept for the life of the process, so all three
// benchmarks work on identical input.
const std::string& state_text() {
  static const std::string text = [] {
    const std::string config = std::string(tz::presets::embedded_pipeline_config_text());
    // The adjacent literals join into one format string. Its three bare {} take, in order, the
    // configuration, the 600 selected frames and the 1,200 candidates; every literal brace must be
    // doubled. The arguments are inserted as they are, without quotes or escaping, so each must
    // itself be a valid JSON value. Braces inside them are not read as format fields.
    return fmt::format(
        R"({{"ordinaryImagePreparationVersion":2,"cameraGroupingPolicyVersion":1,"baPolicyVersion":3,)"
        R"("artifactManifests":{{"version":1,"entries":{{"features":{{"identity":"ab12"}}}}}},)"
        R"("generationPolicy":{{"version":7,"autoRetryEnabled":true}},"retryCachePending":["retry-1"],)"
        R"("imageMatchingStrategy":"sequential","videoProjection":"perspective","configuration":{},)"
        R"("stage":"trainingSplats","preset":"high","video":null,"inputType":"video","imageSequence":null,)"
        R"("frames":{{"retentionRatio":0.2,"samplingFps":6.0,"estimatedFrames":600,"extractedFrames":600,)"
        R"("imageFormat":"png","maskCount":null,"hasAlpha":false,"colmapInputVersion":2,)"
        R"("initialExtractedFrames":600,"selectedFrames":{},"candidateFrames":{},"rescueMaxFrames":40,)"
        R"("minimumFrameOverrideApplied":false}},"plannerEnabled":true,"resolutionPolicyVersion":1,)"
        R"("bridgeBackfill":{{"status":"notEvaluated"}},"brushTraining":{{"oomRetryUsed":false,"oomRetryStarted":false}},)"
        R"("featuresComplete":true,"matchingComplete":true,"reconstructionComplete":true,"brushComplete":false,)"
        R"("reshoot":{{"recipe":{{"version":2,"reconstructionFallbacks":0,"trainingFallbacks":1}},)"
        R"("sourceSnapshotComplete":true,"supplementalFramesComplete":true,"supplementalFeaturesComplete":true,)"
        R"("incrementalMatchingComplete":true,"incrementalReconstructionComplete":false,"sourceImageCount":120,)"
        R"("reshootFrameCount":40,"maskCount":0,"hasAlpha":false,"colmapInputVersion":2,"registeredReshootCount":0,)"
        R"("snapshotV3Identity":"cd34","snapshotV3Ready":true}}}})",
        config, frame_list(600, 30.0), frame_list(1200, 30.0));
  }();
  return text;
}

// Times the parse together with the destruction of the parsed state, since `s` lives for one
// iteration.
void BM_StateRead(benchmark::State& state) {
  for (auto _ : state) {
    auto s = PipelineStateFile::parse(state_text());
    if (!s) {
      // SkipWithError only marks the run as failed and does not leave the function, so the return
      // is needed to keep the bad result from being used.
      state.SkipWithError("the state text does not read");
      return;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StateRead);

void BM_StateWrite(benchmark::State& state) {
  // Parsed once ahead of the loop, so that only pretty() is timed. The state is const, so each
  // pass writes the same content.
  const auto s = PipelineStateFile::parse(state_text());
  if (!s) {
    state.SkipWithError("the state text does not read");
    return;
  }
  for (auto _ : state) {
    // A new string each time, so its allocation and release count as part of the cost of writing.
    std::string text = s->pretty();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StateWrite);

// Parses afresh in every iteration and writes from that new state, so nothing carries over between
// passes. The result can be set against the sum of the read and write benchmarks.
void BM_StateRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto s = PipelineStateFile::parse(state_text());
    if (!s) {
      state.SkipWithError("the state text does not read");
      return;
    }
    std::string text = s->pretty();
    // Marks the text as used, so the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StateRoundTrip);

}  // namespace

BENCHMARK_MAIN();
