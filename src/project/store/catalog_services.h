#pragma once
// What the catalogue asks of result publication: whether a project's publication is committed.
// Publication lives on a higher floor, so it installs its check at start-up. Until a check is
// installed every project counts as having no committed publication, and durable completion
// rests on the saved status and the model file alone.
#include <filesystem>
#include <functional>

#include "core/errors/error.h"

namespace tz::project {

struct ProjectMetadata;

// Given the project folder and its metadata: true when a publication is committed (or later).
using PublicationChecker =
    std::function<Result<bool>(const std::filesystem::path&, const ProjectMetadata&)>;

// Installs the check; an empty function restores the default.
void set_publication_checker(PublicationChecker checker);

Result<bool> committed_publication(const std::filesystem::path& project,
                                   const ProjectMetadata& metadata);

}  // namespace tz::project
