// The strict JSON reader over one flat object of 10^3 to 10^6 keys, and over an array of as many
// small objects: the time per key stays flat as the object grows (Google Benchmark's complexity
// fit reports the growth).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/records/json.h"

namespace {

std::string flat_object(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

std::string small_objects(int64_t count) {
  std::string text = "[";
  for (int64_t i = 0; i < count; ++i) text += fmt::format("{}{{\"key\":{}}}", i ? "," : "", i);
  return text + "]";
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = tz::json::parse(text);
    if (!v) {
      state.SkipWithError("the document does not parse");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["per_key"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_JsonFlatObject(benchmark::State& state) {
  run(state, flat_object(state.range(0)));
}
BENCHMARK(BM_JsonFlatObject)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_JsonSmallObjects(benchmark::State& state) {
  run(state, small_objects(state.range(0)));
}
BENCHMARK(BM_JsonSmallObjects)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
