#pragma once
// Results kept apart until they are proven. A staging folder is made with an exclusive mkdir
// beside its destination under a fresh random name, for this user alone, and held by a
// descriptor from then on: the run (and every engine it starts) works in it through
// "/proc/self/fd/N", which stays the folder this run made even where others may rename names
// beside it, so nothing but this run writes into it or reads from it. The run builds its results
// there, and an Installation moves them into place without ever replacing or writing through
// anything that is already at a destination name (a file, a folder, a link, dangling or not),
// and never into a destination folder that is a link. Whatever is not
// committed is undone: installed files are removed, folders this run created are removed again
// when empty, and the staging folder goes with everything in it, so a failed or cancelled run
// leaves the destinations as they were.
//
// What a run makes is the program's own (0600 / 0700 under its umask) unless it is an export,
// which goes where the user chose: then every folder the run creates on the way and every file it
// installs that is its own gets the user's umask (private_umask.h) at creation, and nothing that
// was there before is touched.
//
// Also the one normalisation of a user's path that comes before any parent is taken of it.
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::fs {

namespace stdfs = std::filesystem;

// Whose modes what a run makes takes: the program's own (the private umask), or the user's
// umask for an export.
enum class OutputModes { Private, Export };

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
  // Creates the missing ancestors of `destination` (with `modes`) and then
  // `{parent}/{prefix}{uuid}` (mode 0700) in its parent, and holds it. `destination` is
  // normalised here; a root is refused as an unsupported path, and a folder found at the new
  // name that is not this user's alone (another put there since the mkdir) as well.
  static Result<Staging> beside(const stdfs::path& destination, std::string_view prefix,
                                OutputModes modes = OutputModes::Private);

  Staging(Staging&& o) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  // Removes the content of the held folder, then the folder while its name still names it, then
  // the ancestors it created that are empty.
  ~Staging();

  // The folder's name, for messages.
  const stdfs::path& path() const { return path_; }
  // The folder as this run holds it ("/proc/self/fd/N"): every path below it reaches the folder
  // this run made. An engine given such a path inherits `fd()`.
  const stdfs::path& held() const { return held_; }
  int fd() const { return fd_.get(); }

  // Gives the user's mode (export_file_mode) to every regular file below the folder whose every
  // name lies below it: the run's own files, not a hard link to a file of the user's.
  Status give_export_modes() const;

 private:
  Staging() = default;
  stdfs::path path_, held_;
  Fd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<stdfs::path> created_;  // ancestors made for it, outermost first
};

class Installation {
 public:
  explicit Installation(OutputModes modes = OutputModes::Private) : modes_(modes) {}
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  // Undoes an installation that was not committed.
  ~Installation();

  // Creates `folder` and its missing ancestors, remembering the ones it made.
  Status make_dirs(const stdfs::path& folder);
  // Puts every entry of `from` into `to` (created as by make_dirs): a hard link where the file
  // system allows it, an exclusive copy elsewhere (an export's copy keeps the staged file's
  // mode). Every entry must be a regular file, never a link; a name already taken in `to` fails
  // with that path and "File exists". `to` itself is opened without following a link: a link
  // there is refused as an unsupported path. The staged names
  // stay until their staging folder goes, so an undone installation loses nothing staged.
  Status move_files(const stdfs::path& from, const stdfs::path& to);
  // Keeps what was installed.
  void commit() { committed_ = true; }

 private:
  struct Installed {
    size_t folder;  // in held_
    std::string name;
    dev_t device;
    ino_t inode;
  };
  OutputModes modes_;
  std::vector<Fd> held_;              // the destination folders, as opened
  std::vector<Installed> files_;      // installed, in order
  std::vector<stdfs::path> folders_;  // created, outermost first
  bool committed_ = false;
};

}  // namespace tz::fs
