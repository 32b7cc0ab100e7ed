#include "app/operations/desktop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "project/records/metadata.h"
#include "project/store/catalog_services.h"

namespace tz::app {
namespace {

namespace stdfs = std::filesystem;

// Before start-up the catalogue takes every project as unpublished; afterwards it reads the
// project's publication record, so a damaged record is an error rather than a quiet "no".
TEST(DesktopServices, StartUpInstallsThePublicationCheck) {
  const stdfs::path project =
      stdfs::temp_directory_path() / ("desktop-services-" + std::to_string(::getpid()));
  stdfs::create_directories(project / "work");
  std::ofstream(project / "work" / "publish-transaction.json") << "not a record";
  project::ProjectMetadata metadata;

  project::set_publication_checker({});
  auto before = project::committed_publication(project, metadata);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  start_desktop_services();
  EXPECT_FALSE(project::committed_publication(project, metadata));

  project::set_publication_checker({});
  stdfs::remove_all(project);
}

}  // namespace
}  // namespace tz::app
