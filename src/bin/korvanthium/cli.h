#pragma once
// The command line of korvanthium: its definition, and the parsed record that the entry
// dispatches on.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "core/version.h"

namespace tz::cli {

// Generation-policy options shared by plan, extract and generate.
struct PolicyArgs {
  bool auto_retry = true;
  std::optional<double> frame_sampling_ratio;
  std::optional<double> frame_sampling_fps;
};

struct HealthCmd {};
struct ProbeCmd {
  std::filesystem::path input;
};
struct PlanCmd {
  PolicyArgs policy;
  std::filesystem::path input;
  std::string quality;  // "fast", "balanced" or "high"
};
struct ExtractCmd {
  PolicyArgs policy;
  std::filesystem::path input;
  std::filesystem::path output;
  std::string quality;
};
struct GenerateCmd {
  PolicyArgs policy;
  std::vector<std::filesystem::path> input;
  std::optional<std::filesystem::path> input_manifest;
  std::optional<std::filesystem::path> colmap_model;
  std::optional<std::filesystem::path> images;
  std::optional<std::filesystem::path> database;
  std::optional<std::string> image_order;
  bool accept_small_image_warning = false;
  std::optional<std::string> source_project;  // a UUID in its standard textual form
  std::optional<std::string> model_condition;
  std::optional<std::string> camera_relation;
  bool inspect = false;
  std::optional<std::filesystem::path> projects_root;
  std::optional<std::string> gpu;
  std::string quality;
  std::string video_projection;  // "auto", "perspective" or "equirectangular"
};

using Commands = std::variant<HealthCmd, ProbeCmd, PlanCmd, ExtractCmd, GenerateCmd>;

struct Cli {
  std::optional<std::filesystem::path> engine_dir;
  Commands command;
};

// The parse either gives a Cli or says how the process ends: the text to print, on which stream,
// and the exit status (0 after help or version, 2 for a usage error).
struct ParseExit {
  int status = 2;
  std::string text;
  bool to_stdout = false;
};

std::variant<Cli, ParseExit> parse(int argc, const char* const* argv);

using ::tz::kVersion;

}  // namespace tz::cli
