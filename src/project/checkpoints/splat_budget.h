#pragma once
// The fine splat budget: the trainer's splat ceiling computed from the sparse model and the
// training images, saved in state.json under "brushTraining" as "fineSplatBudget". Version 1
// (coefficient 0.5) serves High; version 2 (0.2 Fast, 0.4 Balanced) also records the quality and
// the training resolution it was measured at. pipeline/planning computes and validates it.
#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "presets/quality/quality.h"

namespace tz::project {

struct FineSplatBudget {
  uint32_t version = 1;
  double coefficient = 0.5;
  uint64_t registeredImages = 0;
  uint64_t effectivePixels = 0;
  uint64_t sparsePoints = 0;
  uint64_t trackedPoints = 0;
  uint64_t observations = 0;
  double meanTrackLength = 0;
  uint32_t requestedMaxSplats = 0;
  std::optional<presets::Quality> quality;        // version 2 only
  std::optional<uint32_t> trainingMaxResolution;  // version 2 only

  json::Value to_json() const;
  static Result<FineSplatBudget> from_json(const json::Value& v);
  bool operator==(const FineSplatBudget&) const = default;
};

}  // namespace tz::project
