#pragma once
// The texts the intake shows an agent's user, looked up in the web interface's own dictionary
// (compiled in as text) so that both speak with one voice: Chinese before the "const en:"
// marker, English after it.
#include <cstdint>
#include <string_view>

#include "core/records/json.h"

namespace tz::app::mcp {

// The dictionary source text (ui/src/i18n/messages.ts).
std::string_view ui_messages_text();

// {"en": ..., "zh-CN": ...}; "{count}" replaced by `count`; "" for a key a language lacks.
json::Value text(std::string_view key, uint64_t count);
// The same lookup over another dictionary text.
json::Value text_in(std::string_view dictionary, std::string_view key, uint64_t count);

}  // namespace tz::app::mcp
