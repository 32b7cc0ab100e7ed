#pragma once
// Fixtures of a finished project for the app and window tests: a Gaussian PLY with the fourteen
// float properties of a trained model, and a completed video project with that model, registered
// in the catalogue of the current HOME.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/records/crypto.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"

namespace tz::testing {

// x, y, z, f_dc_0..2, opacity, scale_0..2, rot_0..3.
using GaussianRow = std::array<float, 14>;

inline std::string gaussian_ply(uint32_t rows, const std::function<GaussianRow(uint32_t)>& row) {
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  std::string text = fmt::format("ply\nformat binary_little_endian 1.0\nelement vertex {}\n", rows);
  for (const char* name : names) text += fmt::format("property float {}\n", name);
  text += "end_header\n";
  for (uint32_t i = 0; i < rows; ++i) {
    const GaussianRow r = row(i);
    text.append(reinterpret_cast<const char*>(r.data()), sizeof(float) * r.size());
  }
  return text;
}

// Writes project.json, state.json and final.ply (`model`) of a completed video project named
// after `folder` and registers it; its ID. A step that fails is reported as a test failure.
inline std::string register_completed_project(const std::filesystem::path& folder,
                                              const std::string& source_path,
                                              const std::string& model) {
  project::ProjectMetadata m;
  m.id = crypto::uuid_v4();
  m.name = folder.filename().string();
  m.created_at = std::chrono::system_clock::now();
  m.status = project::ProjectStatus::Completed;
  m.source_path = source_path;
  m.project_path = folder;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(project::ProjectManager::write_metadata(folder / "project.json", m));
  std::ofstream(folder / "state.json")
      << project::PipelineStateFile::created_for(project::Quality::High,
                                                 project::ProjectInputType::Video)
             .to_json()
             .pretty();
  std::ofstream(folder / "final.ply", std::ios::binary) << model;
  EXPECT_TRUE(project::register_project(m.id, folder));
  return m.id;
}

}  // namespace tz::testing
