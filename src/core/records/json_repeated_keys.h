#pragma once
// The strict JSON reader for a map whose writer may have repeated a name (json.h holds the
// reader itself).
#include <string_view>

#include "core/records/json.h"

namespace tz::json {

// As parse, but a key given twice in the top-level object keeps its later member (in the place
// of the first); nested objects stay strict.
Result<Value> parse_later_top_member_wins(std::string_view text);

}  // namespace tz::json
