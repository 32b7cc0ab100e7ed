#include "pipeline/run/road_run.h"

#include "core/text/time.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStage;

namespace {

ObserverParser parser_of(ObserverCode code) {
  using Code = ObserverCode;
  switch (code) {
    case Code::FfmpegFrames:
      return ObserverParser::FfmpegFrames;
    case Code::FeatureExtraction:
      return ObserverParser::FeatureExtraction;
    case Code::Matching:
      return ObserverParser::Matching;
    case Code::MapperCount:
      return ObserverParser::MapperCount;
    case Code::MapperEstimate:
      return ObserverParser::MapperEstimate;
    case Code::Trainer:
      return ObserverParser::Trainer;
    case Code::None:
      break;
  }
  return ObserverParser::None;
}

}  // namespace

RoadRun road_run_of(PipelineRunner& runner) {
  RoadRun run;
  run.processes = &runner.process_manager();
  run.cancel = runner.child_token();
  const auto& e = runner.engine_paths();
  run.engines = {e.ffmpeg, e.ffprobe, e.colmap, e.brush};
  run.run_id = runner.execution_run_id();
  const EventSink& events = runner.events();
  run.on_stage = [&events](PipelineStage stage, std::string_view message, double fraction) {
    events.stage(stage, std::string(message), static_cast<float>(fraction));
  };
  run.on_log = [&events](PipelineStage stage, std::string_view line) {
    events.send(EventReport::of(stage, EventKind::Log, std::string(line)));
  };
  run.on_warning = [&events](PipelineStage stage, std::string_view line) {
    events.send(
        EventReport::of(stage, EventKind::Log, std::string(line)).level_is(EventLevel::Warning));
  };
  run.on_substage_code = [&events](uint32_t code) { events.set_substage_code(code); };
  run.on_panorama_images = [&events](bool images) { events.set_panorama_images(images); };
  run.on_observer = [&runner](PipelineStage stage, PipelineEngine engine, ObserverCode code,
                              std::optional<uint64_t> total) {
    return runner.process_observer(stage, engine, total, parser_of(code));
  };
  run.authorize = [&runner](const stdfs::path& path) -> Result<stdfs::path> {
    TZ_CHECK(runner.authorize_external_path(path));
    std::error_code ec;
    auto canonical = stdfs::canonical(path, ec);
    if (ec) return fail(Error::unsupported_path(path));
    return canonical;
  };
  run.open_input = [&runner](const stdfs::path& path) {
    return open_outside_input(runner.invocation_input_access(), path);
  };
  return run;
}

}  // namespace tz::pipeline
