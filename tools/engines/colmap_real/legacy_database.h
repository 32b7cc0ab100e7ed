#pragma once
// The database translation of the real mode. The pipeline reads and writes COLMAP 4.x databases
// (with rigs, rig sensors, frames, frame data and pose priors); Debian's COLMAP 3.8 knows only
// cameras, images, keypoints, descriptors, matches and two-view geometries. Each 3.8 run gets a
// copy in 3.8's schema, made by 3.8 itself, and the rows the run adds are copied back with their
// ids; cameras and images that are new get a trivial rig and a frame of their own.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace standin_colmap::real {

// The tables that 3.8 reads for `subcommand` (copied in) and those it writes (copied back).
std::vector<std::string> tables_read(const std::string& subcommand);
std::vector<std::string> tables_written(const std::string& subcommand);

// Copies `tables` of the 4.x database `modern` into the empty 3.8 database `legacy`, ids and
// autoincrement counters included. A missing `modern` is created (with the 4.x schema) only when
// `create` is set; the 4.x tables are added to one that lacks them.
tz::Status copy_to_legacy(const std::filesystem::path& modern, const std::filesystem::path& legacy,
                          const std::vector<std::string>& tables, bool create);
// Adds the rows of `tables` that `legacy` gained (COLMAP 3.8's extraction and matching only add
// rows: images and pairs it already holds are skipped) to `modern` in one transaction, with the
// rigs and frames that new cameras and images need. Nothing of `modern` changes when this fails.
tz::Status copy_from_legacy(const std::filesystem::path& legacy,
                            const std::filesystem::path& modern,
                            const std::vector<std::string>& tables);

}  // namespace standin_colmap::real
