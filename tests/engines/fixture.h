#pragma once
// Test fixture for the engine checks: temporary folders, environment overrides that are undone
// afterwards, and engines folders laid out with the stand-ins from tools/engines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tz::engines::testing {

namespace stdfs = std::filesystem;

inline stdfs::path standin_dir() {
  return stdfs::path(TZ_BINARY_DIR) / "tools" / "engines" / "bin";
}
inline stdfs::path nvidia_standin_dir() {
  return stdfs::path(TZ_BINARY_DIR) / "tools" / "engines" / "nvidia";
}

inline void write_text(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const stdfs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets (or unsets) an environment variable for the lifetime of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "tz-engines-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  stdfs::path path_;
};

struct EngineDirOptions {
  std::string colmap_mode;  // written to the marker file when not empty
  std::string brush_mode;
  bool manifest = true;
};

// Lays out an engines folder under `root`: FFmpeg and FFprobe linked to the system's, copies of
// the stand-ins (copies, so that every folder has its own canonical COLMAP path) and the
// manifest of the build's engines folder.
inline void make_engines_dir(const stdfs::path& root, const EngineDirOptions& o = {}) {
  stdfs::create_directories(root / "linux" / "colmap" / "bin");
  stdfs::create_directories(root / "linux" / "brush");
  stdfs::create_symlink("/usr/bin/ffmpeg", root / "ffmpeg");
  stdfs::create_symlink("/usr/bin/ffprobe", root / "ffprobe");
  const auto colmap = root / "linux" / "colmap" / "bin" / "colmap";
  const auto brush = root / "linux" / "brush" / "brush_app";
  stdfs::copy_file(standin_dir() / "colmap", colmap);
  stdfs::copy_file(standin_dir() / "brush_app", brush);
  if (!o.colmap_mode.empty()) write_text(colmap.string() + ".mode", o.colmap_mode);
  if (!o.brush_mode.empty()) write_text(brush.string() + ".mode", o.brush_mode);
  if (o.manifest)
    stdfs::copy_file(stdfs::path(TZ_BINARY_DIR) / "engines" / "manifest.linux.json",
                     root / "manifest.linux.json");
}

// Base fixture: a temporary folder that is also the state home (engine-health.log lands in it),
// and a PATH without nvidia-smi unless a test adds the stand-in.
class EnginesTest : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvVar state_home{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  EnvVar path{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
  EnvVar call_log{"TZ_STANDIN_CALL_LOG", (tmp.path() / "calls.log").string()};

  stdfs::path health_log() const {
    return tmp.path() / "state" / "Korvanthium" / "engine-health.log";
  }
  std::vector<std::string> calls() const { return read_lines(tmp.path() / "calls.log"); }
  // The log lines without their time stamps.
  std::vector<std::string> health_lines() const {
    std::vector<std::string> out;
    for (auto& l : read_lines(health_log())) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Puts the nvidia-smi stand-in first on PATH, in `mode`.
  std::optional<EnvVar> nvidia_path;
  std::optional<EnvVar> nvidia_mode;
  void use_nvidia_smi(const std::string& mode) {
    nvidia_path.reset();
    nvidia_mode.reset();
    nvidia_path.emplace("PATH", nvidia_standin_dir().string() + ":/usr/local/bin:/usr/bin:/bin");
    nvidia_mode.emplace("TZ_STANDIN_NVIDIA_SMI_MODE", mode);
  }
};

}  // namespace tz::engines::testing
