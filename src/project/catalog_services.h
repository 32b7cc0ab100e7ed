#pragma once
// What the catalogue asks of the Gaussian PLY module (the Gaussian count of a model file) and of
// result publication (whether a project's publication is committed). The owning modules install
// their implementations at start-up; until then a minimal PLY header reader and "no committed
// publication" stand in.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.h"

namespace tz::project {

struct ProjectMetadata;

struct ModelInspection {
  uint64_t splat_count = 0;
  uint64_t file_size = 0;
};

using ModelInspector = std::function<Result<ModelInspection>(const std::filesystem::path&)>;
// Given the project folder and its metadata: true when a publication is committed (or later).
using PublicationChecker =
    std::function<Result<bool>(const std::filesystem::path&, const ProjectMetadata&)>;

void set_model_inspector(ModelInspector inspector);
void set_publication_checker(PublicationChecker checker);

// Reads the model's header: binary little-endian PLY 1.0 with a vertex element.
Result<ModelInspection> inspect_model(const std::filesystem::path& ply);
Result<bool> committed_publication(const std::filesystem::path& project,
                                   const ProjectMetadata& metadata);

}  // namespace tz::project
