/*
 * Gives each test its own folder tree, removed with the LogProject that made it. Paths are derived
 * from the one stored base, so a test may delete or replace the logs folder and still name it.
 */
#pragma once
// A project folder with a logs folder under a fresh temporary folder, and small file helpers,
// for the task-log tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/errors/service_error.h"

namespace tz::tasks::testing {

namespace stdfs = std::filesystem;

class LogProject {
 public:
  LogProject() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (stdfs::temp_directory_path() / "tz-logs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the temporary path.
    base_ = stdfs::canonical(tmpl);
    stdfs::create_directories(logs());
  }
  ~LogProject() {
    // The error code form keeps the destructor from throwing.
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }
  // A copy would delete the same folder twice.
  LogProject(const LogProject&) = delete;
  LogProject& operator=(const LogProject&) = delete;

  const stdfs::path& base() const { return base_; }
  stdfs::path project() const { return base_ / "project"; }
  stdfs::path logs() const { return project() / "logs"; }

 private:
  stdfs::path base_;
};

inline void write_file(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}
inline void append_file(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}
inline std::string read_file(const stdfs::path& p) {
  // A missing file reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "{code} {message}" of a failed result, "ok" otherwise.
template <class T>
std::string outcome(const ServiceResult<T>& r) {
  return r ? std::string("ok") : r.error().code + " " + r.error().message;
}

}  // namespace tz::tasks::testing
