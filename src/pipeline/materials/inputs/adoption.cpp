/*
 * Counts how many of each source's image names were registered, keeps the result in the checkpoint
 * as adoption records, and derives the GPS record and the warning text from checkpoint data.
 * record_source_adoption has to run before source_adoption_warning or new_registration_warnings,
 * because both take their counts from checkpoint.sourceAdoption and do not recount the names.
 * GpsAssistance::participating works from the sources' names instead and does not need those
 * records.
 */
#include "pipeline/materials/inputs/adoption.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/records/record.h"
#include "core/text/utf8.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "presets/config_scope.h"

namespace tz::pipeline {

namespace {

__extension__ typedef unsigned __int128 u128;

using A = SourceAdoption;
constexpr auto kAdoption = json::record<A>(
    "SourceAdoption", json::skip_unknown, json::field("sourceId", &A::sourceId),
    json::field("plannedFrames", &A::plannedFrames),
    json::field("preparedFrames", &A::preparedFrames),
    json::field("registeredFrames", &A::registeredFrames), json::field("adopted", &A::adopted),
    json::field("omittedReason", &A::omittedReason, json::omitted));

using G = GpsAssistance;
constexpr auto kGps = json::record<G>("GpsAssistance", json::skip_unknown,
                                      json::field("detectedSourceIds", &G::detectedSourceIds),
                                      json::field("status", &G::status));

std::string registration_sentence(u128 registered, u128 prepared) {
  // Sums of 64-bit counts; written in decimal whatever their size.
  const auto decimal = [](u128 v) {
    std::string s;
    // The body runs before the test so that zero gives "0" and not an empty string. Digits come
    // out lowest first, so each goes in front: 120 builds "0", "20", "120".
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  return fmt::format(
      "补拍画面已加入 {}/{} 张，部分新增画面未能找到与原场景的联系，效果可能受影响。",
      decimal(registered), decimal(prepared));
}

bool has_reshoot_source(const InputCheckpoint& c) {
  for (const auto& s : c.sources)
    if (s.id == kReshootSourceId) return true;
  return false;
}

}  // namespace

TZ_JSON_RECORD(SourceAdoption, kAdoption)
TZ_JSON_RECORD(GpsAssistance, kGps)

std::optional<GpsAssistance> GpsAssistance::participating(const InputCheckpoint& checkpoint,
                                                          const std::set<std::string>& gps_names,
                                                          const std::set<std::string>& registered,
                                                          std::optional<std::string_view> status) {
  GpsAssistance out;
  for (const auto& s : checkpoint.sources) {
    if (s.id == kReshootSourceId) continue;
    for (const auto& name : s.names) {
      // The same name must be in both sets: a source with one image carrying GPS and a different
      // one registered does not qualify.
      if (gps_names.contains(name) && registered.contains(name)) {
        out.detectedSourceIds.push_back(s.id);
        // One match settles the source; going on would list its id once per matching name.
        break;
      }
    }
  }
  if (out.detectedSourceIds.empty()) return std::nullopt;
  // An empty optional compares unequal to both texts, so a missing status ends as "unavailable".
  out.status = status == "complete" ? "enabled" : status == "fallback" ? "fallback" : "unavailable";
  return out;
}

std::string source_label(const InputCheckpoint& checkpoint, std::string_view source_id) {
  if (checkpoint.request.mode == GenerationInputs::Mode::Materials) {
    for (const auto& m : checkpoint.request.items) {
      if (m.id != source_id) continue;
      // An image list without paths gives an empty path here, which keeps front() from being
      // called on an empty vector.
      const stdfs::path& p = m.source.kind != InputSource::Kind::Images ? m.source.path
                             : m.source.paths.empty()                   ? stdfs::path()
                                                                        : m.source.paths.front();
      // A matching item whose path has no file name gives an empty label; the id is returned only
      // when no item matches.
      return p.has_filename() ? utf8::lossy(p.filename().native()) : std::string();
    }
  }
  return std::string(source_id);
}

std::vector<std::string> new_registration_warnings(const InputCheckpoint& checkpoint) {
  const bool requires_new =
      checkpoint.executionPlan && checkpoint.executionPlan->success.requireAnyNewSource;
  if (!has_reshoot_source(checkpoint) && !requires_new) return {};
  std::vector<const SourceAdoption*> fresh;
  u128 prepared = 0, registered = 0;
  for (const auto& a : checkpoint.sourceAdoption) {
    // Skipping sources with no prepared frames keeps the per-source division below from dividing
    // by zero.
    if (a.sourceId == kReshootSourceId || a.preparedFrames == 0) continue;
    // These pointers refer into checkpoint.sourceAdoption, which must stay unchanged while they
    // are in use.
    fresh.push_back(&a);
    prepared += a.preparedFrames;
    registered += a.registeredFrames;
  }
  // With nothing registered there is no line from here; source_adoption_warning already names the
  // sources that were not adopted.
  if (prepared == 0 || registered == 0) return {};
  const double t = presets::pipeline_optimization_config()->shared.good_registration_ratio;
  const double ratio = static_cast<double>(registered) / static_cast<double>(prepared);
  // A poor overall ratio gives one unlabelled line and ends here. Otherwise each source is judged
  // alone: with a threshold of 0.5, 90/100 and 2/10 make 92/110, about 0.84, so only the second
  // source, at 0.2, gets a line.
  if (ratio < t) return {registration_sentence(registered, prepared)};
  std::vector<std::string> lines;
  for (const SourceAdoption* a : fresh) {
    if (a->registeredFrames == 0) continue;
    const double own =
        static_cast<double>(a->registeredFrames) / static_cast<double>(a->preparedFrames);
    if (own < t)
      lines.push_back(fmt::format("{}：{}", source_label(checkpoint, a->sourceId),
                                  registration_sentence(a->registeredFrames, a->preparedFrames)));
  }
  return lines;
}

void record_source_adoption(InputCheckpoint& checkpoint, const std::set<std::string>& registered) {
  // Clearing first makes a repeated call replace the earlier records instead of adding to them.
  checkpoint.sourceAdoption.clear();
  for (SourceCheckpoint& source : checkpoint.sources) {
    // Set before the skip below, so the re-shoot source also gets its count although it has no
    // record. A name listed twice counts twice.
    source.adopted = static_cast<uint64_t>(
        std::count_if(source.names.begin(), source.names.end(),
                      [&](const std::string& n) { return registered.contains(n); }));
    if (source.id == kReshootSourceId) continue;
    // Values follow the member order of SourceAdoption. Planned and prepared both take the number
    // of names: 8 names with 3 registered give 8, 8, 3, true.
    SourceAdoption a{source.id,      source.names.size(), source.names.size(),
                     source.adopted, source.adopted > 0,  std::nullopt};
    if (!a.adopted) a.omittedReason = std::string(kNotConnectedReason);
    checkpoint.sourceAdoption.push_back(std::move(a));
  }
}

std::optional<std::string> source_adoption_warning(const InputCheckpoint& checkpoint) {
  std::vector<std::string> labels;
  for (const auto& a : checkpoint.sourceAdoption)
    if (!a.adopted) labels.push_back(source_label(checkpoint, a.sourceId));
  std::vector<std::string> lines;
  if (!labels.empty())
    lines.push_back(fmt::format("部分素材未能参与生成：{}。本次仅使用已连接到同一场景的素材。",
                                fmt::join(labels, "、")));
  for (auto& l : new_registration_warnings(checkpoint)) lines.push_back(std::move(l));
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tz::pipeline
