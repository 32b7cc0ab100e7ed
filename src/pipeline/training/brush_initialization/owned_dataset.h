#pragma once
// Making a training dataset safe to hand to the trainer: every initialisation file the system
// owns, other than the trusted visible "init.ply", is moved into a new batch folder of the
// project's initialisation archive (work/initialization-archive/UUID), each one re-validated
// right before its move, and the result is verified. A file the system does not own is never
// touched: the preparation refuses to start instead.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/training/brush_initialization/contract.h"

namespace tz::pipeline {

Status prepare_owned_dataset(const std::filesystem::path& project,
                             const std::filesystem::path& dataset,
                             const std::vector<GaussianIdentity>& trusted,
                             const std::optional<InitializationContract>& contract,
                             const CancellationToken& token);

}  // namespace tz::pipeline
