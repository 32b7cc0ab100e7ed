#pragma once
// The identities and times the project records hold: UUIDs in their hyphenated lower-case form
// and UTC date-times. Their texts in records are the core record codecs'
// (core/records/record_codecs.h).
#include <chrono>
#include <string>

#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/time.h"

namespace tz::project {

// A UUID in its hyphenated lower-case form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
using Uuid = std::string;
using json::parse_uuid;
using json::uuid_simple;

inline Uuid new_uuid() {
  return crypto::uuid_v4();
}

// A UTC date-time, to the clock's resolution.
using DateTime = timefmt::SystemTime;

inline DateTime now_utc() {
  return std::chrono::time_point_cast<DateTime::duration>(std::chrono::system_clock::now());
}

}  // namespace tz::project
