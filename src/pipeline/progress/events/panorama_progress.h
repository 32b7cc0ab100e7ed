#pragma once
// The progress event of panorama image preparation. The preparation itself sits below the
// pipeline and reports plain counts; each prepared image becomes one event of the
// extractingFrames stage here. An image-folder run reports it as a stage event with the counts
// in its message; a re-shoot run reports it as a progress event with a fixed message (it shows
// the counts through its activity instead).
#include "media/panorama/prepare.h"
#include "pipeline/progress/events/event.h"

namespace tz::pipeline {

enum class PanoramaPreparationCaller : uint8_t { ImageFolder, Reshoot };

// The event's own fields: kind, level, stage, engine, stage fraction, counts, unit and message.
// The run's event sink fills in the rest (sequence, time, overall progress, operation, substage).
PipelineEvent panorama_preparation_event(const media::PanoramaPreparationProgress& p,
                                         PanoramaPreparationCaller caller);

}  // namespace tz::pipeline
