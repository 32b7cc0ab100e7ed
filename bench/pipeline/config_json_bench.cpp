// The optimisation configuration document through the record framework: reading the records
// from an already parsed value, writing them back to a value, and the whole text round trip
// (parse, read, write, compact text). The compiled-in document is the input.
#include <benchmark/benchmark.h>

#include <string>

#include "core/records/json.h"
#include "presets/config.h"
#include "presets/config_scope.h"

namespace {

using tz::presets::PipelineOptimizationConfig;

const std::string& document_text() {
  static const std::string text(tz::presets::embedded_pipeline_config_text());
  return text;
}

void BM_ConfigReadRecords(benchmark::State& state) {
  const auto value = tz::json::parse(document_text());
  if (!value) {
    state.SkipWithError("the compiled-in document does not parse");
    return;
  }
  for (auto _ : state) {
    auto config = PipelineOptimizationConfig::from_json(*value);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigReadRecords);

void BM_ConfigWriteRecords(benchmark::State& state) {
  const auto config = PipelineOptimizationConfig::from_text(document_text());
  if (!config) {
    state.SkipWithError("the compiled-in document does not read");
    return;
  }
  for (auto _ : state) {
    auto value = config->to_json();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ConfigWriteRecords);

void BM_ConfigTextRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto config = PipelineOptimizationConfig::from_text(document_text());
    if (!config) {
      state.SkipWithError("the compiled-in document does not read");
      return;
    }
    std::string text = config->to_compact();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConfigTextRoundTrip);

}  // namespace

BENCHMARK_MAIN();
