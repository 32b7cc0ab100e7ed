#include "core/redact.h"

namespace tz::redact {
// Placeholder until the full rules land.
std::string sanitize(std::string_view text, const std::vector<std::string>&) { return std::string(text); }
}  // namespace tz::redact
