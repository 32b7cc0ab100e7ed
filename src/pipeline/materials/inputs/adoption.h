#pragma once
// How the sources of a multi-source run ended up in the model: one adoption record per source
// (planned, prepared and registered frames, and whether it takes part), the GPS outcome, and the
// warning text a finished run reports from them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::pipeline {

struct InputCheckpoint;

// The reason producers give a source that is not adopted.
inline constexpr std::string_view kNotConnectedReason = "not_connected_to_selected_model";

struct SourceAdoption {
  std::string sourceId;
  uint64_t plannedFrames = 0;
  uint64_t preparedFrames = 0;
  uint64_t registeredFrames = 0;
  bool adopted = false;
  std::optional<std::string> omittedReason;  // written only when present

  bool operator==(const SourceAdoption&) const = default;
  json::Value to_json() const;
  static Result<SourceAdoption> from_json(const json::Value& v);
};

struct GpsAssistance {
  std::vector<std::string> detectedSourceIds;  // in checkpoint source order
  std::string status;                          // "enabled", "fallback" or "unavailable"

  bool operator==(const GpsAssistance&) const = default;
  json::Value to_json() const;
  static Result<GpsAssistance> from_json(const json::Value& v);

  // The sources (other than "__source") with an image name both carrying a GPS fix and
  // registered; none when no source qualifies. The status follows the georeferencing status:
  // "complete" -> "enabled", "fallback" -> "fallback", anything else or none -> "unavailable".
  static std::optional<GpsAssistance> participating(const InputCheckpoint& checkpoint,
                                                    const std::set<std::string>& gps_names,
                                                    const std::set<std::string>& registered,
                                                    std::optional<std::string_view> status);
};

// Each source's registered count (how many of its names `registered` holds), and the adoption
// list rebuilt from those counts: one record per source in source order, the frozen source of a
// re-shoot ("__source") left out.
void record_source_adoption(InputCheckpoint& checkpoint, const std::set<std::string>& registered);

// The name that shows a source to the user: the file name of its material's video, folder or
// first image, or the id itself when the request holds no such material.
std::string source_label(const InputCheckpoint& checkpoint, std::string_view source_id);
// The registration lines of a re-shoot (or a run whose plan requires a new source).
std::vector<std::string> new_registration_warnings(const InputCheckpoint& checkpoint);
// The not-participating line first, then the registration lines, joined by line feeds.
std::optional<std::string> source_adoption_warning(const InputCheckpoint& checkpoint);

}  // namespace tz::pipeline
