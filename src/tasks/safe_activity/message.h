#pragma once
// Safe activity messages: whether the message of a pipeline event is one of the pipeline's own
// fixed Chinese activity sentences and, if so, a copy rebuilt only from the sentence's fixed
// pieces and the digits of its numbers, so that no other character of the event's text can
// reach a user or an agent. Pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/progress/events/event.h"

namespace tz::tasks::safe_activity {

// The literal pieces p0 ... pk of a sentence with k numbers between them.
using Template = std::span<const std::string_view>;

struct ParsedNumber {
  std::string text;  // as written, commas kept
  uint64_t value = 0;
};

// "。此步骤可能耗时较长，请耐心等待", which a long step appends to its sentence.
inline constexpr std::string_view kHeartbeatSuffix = "。此步骤可能耗时较长，请耐心等待";

// The numbers of `text` when it is exactly the template with numbers between its pieces. A
// number is digits, or digit groups split by commas (1 to 3 digits first, then groups of 3),
// whose value fits 64 bits.
std::optional<std::vector<ParsedNumber>> parse(std::string_view text, Template pieces);
// p0, number 1, p1, ..., number k, pk.
std::string reconstruct(Template pieces, const std::vector<ParsedNumber>& numbers);
// The rebuilt text when `text` matches and its numbers come in ordered pairs (a <= b), the
// event's current/total equal the pair at `pair_index` (or are both absent), and, with the six
// rule, the second pair is six times the first (by integer division).
std::optional<std::string> checked(const pipeline::PipelineEvent& event, std::string_view text,
                                   Template pieces, size_t pair_index, bool six_rule);
// The safe message of a system event of kind stage, progress or log, or none.
std::optional<std::string> message(const pipeline::PipelineEvent& event);

}  // namespace tz::tasks::safe_activity
