#pragma once
// Internal: feeds a file's path bytes, size (u64 LE) and modification time (nanoseconds since the
// Unix epoch, u128 LE) into a digest; a time before 1970 is the incomplete-model failure.
#include <sys/stat.h>

#include <filesystem>

#include "core/errors/error.h"
#include "core/records/crypto.h"

namespace tz::sfm::detail {

Status feed_file_stamp(crypto::Sha256& h, const std::filesystem::path& p, const struct stat& st);

}  // namespace tz::sfm::detail
