#pragma once
// Two checks around registering new frames into an existing COLMAP reconstruction, run on the
// calling thread: whether a candidate model still lies in the coordinate frame of a reference
// model (`coordinates_match`), and writing a model's refined camera parameters back into a
// COLMAP database (`sync_refined_cameras`).
#include <filesystem>

#include "core/errors/error.h"

namespace tz::pipeline::reshoot_runner {

// True when every reference camera is in the candidate unchanged (same id, model, size and
// bit-equal parameters) and every registered reference image is in the candidate under the same
// name and camera with the same pose: rotations with |1 - |q1.q2|| <= 1e-10 (q and -q are one
// rotation), each translation component within (|reference| + 1) * 1e-8. The candidate may hold
// more cameras and images. A difference is the answer false; only unreadable models are errors.
Result<bool> coordinates_match(const std::filesystem::path& reference,
                               const std::filesystem::path& candidate);

// Rewrites `params` of every camera of the model that has a row in the database's cameras table
// (binary64 little-endian values in COLMAP order). The database must exist: it is opened
// read-write without being created, and all rows change in one transaction, so a failure leaves
// the database as it was. Database failures are plain messages with SQLite's text.
Status sync_refined_cameras(const std::filesystem::path& database,
                            const std::filesystem::path& model);

}  // namespace tz::pipeline::reshoot_runner
