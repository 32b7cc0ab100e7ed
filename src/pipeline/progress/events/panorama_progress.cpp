/*
 * Turns one count report of the panorama preparation into a pipeline event; the caller's kind
 * decides the event kind and the message, while stage, engine, unit and numbers are the same for
 * both.
 */
#include "pipeline/progress/events/panorama_progress.h"

namespace tz::pipeline {

PipelineEvent panorama_preparation_event(const media::PanoramaPreparationProgress& p,
                                         PanoramaPreparationCaller caller) {
  PipelineEvent e;
  const bool reshoot = caller == PanoramaPreparationCaller::Reshoot;
  e.kind = reshoot ? EventKind::Progress : EventKind::Stage;
  e.level = EventLevel::Info;
  e.stage = PipelineStage::ExtractingFrames;
  e.engine = PipelineEngine::System;
  e.indeterminate = false;
  // This is the share of the extraction stage; the overall `progress` keeps its default of 0 here.
  e.stageProgress = p.fraction;
  e.current = p.current;
  e.total = p.total;
  e.unit = "images";
  e.message = reshoot ? std::string(media::kPanoramaImagesReshootMessage)
                      : media::panorama_images_message(p.current, p.total);
  return e;
}

}  // namespace tz::pipeline
