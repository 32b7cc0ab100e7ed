#pragma once
// Results kept apart until they are proven. A staging folder is made with an exclusive mkdir
// beside its destination under a fresh random name, so nothing but this run writes into it; the
// run builds its results there, and an Installation moves them into place without ever replacing
// or writing through anything that is already at a destination name (a file, a folder, a link,
// dangling or not). Whatever is not committed is undone: installed files are removed, folders
// this run created are removed again when empty, and the staging folder goes with everything in
// it, so a failed or cancelled run leaves the destinations as they were.
//
// Also the one normalisation of a user's path that comes before any parent is taken of it.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::fs {

namespace stdfs = std::filesystem;

// Absolute (joined to the working folder when relative), lexically normal, and without a trailing
// separator: "out", "out/", "./out" and "/cwd/out" all give "/cwd/out".
Result<stdfs::path> absolute_normal(const stdfs::path& p);

// A file-system root ("/"): it has no parent to hold siblings or a staging folder.
bool is_root(const stdfs::path& normal);

// A folder results are written to, normalised; a root is refused as an unsupported path.
Result<stdfs::path> destination_folder(const stdfs::path& p);

// Whether two paths are the same folder or one lies inside the other, compared component by
// component both as given (normalised) and with their existing symbolic links resolved.
bool overlaps(const stdfs::path& a, const stdfs::path& b);

class Staging {
 public:
  // Creates the missing ancestors of `destination` and then `{parent}/{prefix}{uuid}` (mode
  // 0700) in its parent. `destination` is normalised here; a root is refused as an unsupported
  // path.
  static Result<Staging> beside(const stdfs::path& destination, std::string_view prefix);

  Staging(Staging&& o) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  // Removes the staging folder with its content, then the ancestors it created that are empty.
  ~Staging();

  const stdfs::path& path() const { return path_; }

 private:
  Staging() = default;
  stdfs::path path_;
  std::vector<stdfs::path> created_;  // ancestors made for it, outermost first
};

class Installation {
 public:
  Installation() = default;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  // Undoes an installation that was not committed.
  ~Installation();

  // Creates `folder` and its missing ancestors, remembering the ones it made.
  Status make_dirs(const stdfs::path& folder);
  // Puts every entry of `from` into `to` (created as by make_dirs): a hard link where the file
  // system allows it, an exclusive copy elsewhere. Every entry must be a regular file, never a
  // link; a name already taken in `to` fails with that path and "File exists". The staged names
  // stay until their staging folder goes, so an undone installation loses nothing staged.
  Status move_files(const stdfs::path& from, const stdfs::path& to);
  // Keeps what was installed.
  void commit() { committed_ = true; }

 private:
  std::vector<stdfs::path> files_;    // installed, in order
  std::vector<stdfs::path> folders_;  // created, outermost first
  bool committed_ = false;
};

}  // namespace tz::fs
