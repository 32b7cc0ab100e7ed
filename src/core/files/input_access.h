#pragma once
// The check that an input path lies inside the folders a caller may read, with the refusal in
// the task service's error form: a ServiceError "INVALID_PATH" or "PATH_NOT_AUTHORIZED"; and the
// one way such an input is opened for reading, so that what was checked is what gets read.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/service_error.h"
#include "core/files/fs.h"

namespace tz::fs {

// "INVALID_PATH" texts: a path that does not exist or cannot be examined, and a path holding a
// NUL character (the system would read it cut at the NUL, which names another file).
inline constexpr std::string_view kInputMissingMessage = "输入不存在或不可访问";
inline constexpr std::string_view kPathHasNulMessage = "路径中包含空字符（NUL），已拒绝";
// "PATH_NOT_AUTHORIZED": the input lies outside every authorised root.
inline constexpr std::string_view kOutsideRootsMessage = "素材路径不在设置中授权的目录内";
// "INVALID_PATH" on a read that no authorised roots restrict: a name inside a folder of inputs
// (a photo of a folder, a model file) is a symbolic link, which is never followed there.
inline constexpr std::string_view kLinkRefusedMessage = "输入是符号链接，不会跟随读取";

// True when the path holds a NUL character anywhere.
bool has_nul(std::string_view path);

// Canonicalises `input` (it must exist) and admits it when it lies, by whole path components,
// inside one of `roots` or is one of them. A root that cannot be canonicalised or is not
// canonical as given (relative, or reached through a symbolic link) admits nothing. Gives the
// canonical input path. A path holding a NUL is refused as INVALID_PATH.
ServiceResult<std::filesystem::path> authorize_input(const std::filesystem::path& input,
                                                     std::span<const std::filesystem::path> roots);

// Whether only the running user may change the file: it is theirs and neither its group nor
// others may write it. Only such a file may become a project's own by a hard link.
bool only_ours(const struct stat& st);

// What identifies one file's content for the checks here: device, inode, size, the
// modification time and the change time in nanoseconds. The change time counts for a file that
// someone else may write (an in-place rewrite with its time put back still moves it); for a file
// only the running user may change it is zero, because the run's own hard link to such a file
// moves its change time and must not make the next check see another input.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// One input file opened for reading, once. Whoever reads it reads this descriptor: engines get
// `descriptor_path()` ("/proc/self/fd/N") with the descriptor inherited, never the name, which
// someone else may have replaced since. Keep it alive while anything reads it.
class OpenedInput {
 public:
  OpenedInput(Fd fd, std::filesystem::path canonical, FileIdentity identity)
      : fd_(std::move(fd)), canonical_(std::move(canonical)), identity_(identity) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& canonical() const { return canonical_; }
  const FileIdentity& identity() const { return identity_; }
  std::filesystem::path descriptor_path() const;

 private:
  Fd fd_;
  std::filesystem::path canonical_;
  FileIdentity identity_;
};

// One folder of a user's inputs opened once, without following a link: its listing is read from
// this descriptor and its members are opened through it (open_member), so a folder or a member
// replaced by a link, or moved, after the open is never read. `restricted`: it was opened
// against authorised roots, so a link inside it is refused as lying outside them.
class OpenedFolder {
 public:
  OpenedFolder(Fd fd, std::filesystem::path canonical, bool restricted = false)
      : fd_(std::move(fd)), canonical_(std::move(canonical)), restricted_(restricted) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& canonical() const { return canonical_; }
  bool restricted() const { return restricted_; }
  // What the folder itself is (device and inode; its times move as its entries change).
  Result<FileIdentity> identity() const;

 private:
  Fd fd_;
  std::filesystem::path canonical_;
  bool restricted_ = false;
};

// One entry of an opened folder: its name, what it is (looked at without following a link) and
// the identity of what is there.
struct FolderEntry {
  std::string name;
  FileIdentity identity;
  bool regular = false;
  bool link = false;
};

// The entries of an opened folder, read from its descriptor, none of them followed. Unordered.
Result<std::vector<FolderEntry>> list_entries(const OpenedFolder& folder);

// The refusal of a link found where a member of a folder of inputs was expected: outside the
// roots when authorised roots restrict the read, else the INVALID_PATH link text.
ServiceError link_refused(bool restricted);

// The descriptor that a "/proc/self/fd/N" path names; none for any other path.
std::optional<int> descriptor_of(const std::filesystem::path& path);

// How a caller opens a user's input once (its roots and rules applied), or why it may not.
using InputOpen = std::function<Result<OpenedInput>(const std::filesystem::path&)>;

// Opens a regular input file for reading without following any link: the canonical path is
// authorised against `roots` (none: every path is allowed) as authorize_input does, then opened
// by walking down from the admitting root (or "/") one component at a time with O_NOFOLLOW, so a
// component replaced by a link after the check is refused instead of followed. The open file
// must be a regular file. With roots, a link met on the way, or a name that no longer lies inside
// them, is the PATH_NOT_AUTHORIZED refusal; without, a link met on the way means the path was
// changed after it was resolved, the INPUT_CHANGED refusal. A missing or unreadable file or one
// that is not a regular file is the INVALID_PATH refusal.
ServiceResult<OpenedInput> open_input(const std::filesystem::path& input,
                                      std::optional<std::span<const std::filesystem::path>> roots);

// Opens a folder of inputs as open_input opens a file (authorised against `roots`, walked down
// without following a link); the open folder must be a folder.
ServiceResult<OpenedFolder> open_input_folder(
    const std::filesystem::path& input,
    std::optional<std::span<const std::filesystem::path>> roots);

// Opens the member `name` (one component) of an opened folder without following a link; it must
// be a regular file and, with `expected`, the very file listed (else INPUT_CHANGED, a link put
// there since included). A link without `expected` is link_refused. The input open hook sees its
// canonical path first.
ServiceResult<OpenedInput> open_member(const OpenedFolder& folder, const std::string& name,
                                       const FileIdentity* expected = nullptr);

// Opens the regular file at `path` exactly as written (made absolute and lexically normal)
// without following a link in any of its components: for a path that was canonical when it was
// checked, this opens that file or refuses (INPUT_CHANGED for a link met on the way).
ServiceResult<OpenedInput> open_exact(const std::filesystem::path& path);

// Called with the canonical path of every input about to be opened by open_input, open_exact or
// open_member, after its name was checked and before the file is opened: a test's way to change
// the file in between, or to count the opens. None unless a test sets one; setting one replaces the
// last.
using InputOpenHook = std::function<void(const std::filesystem::path&)>;
void set_input_open_hook(InputOpenHook hook);
// The same for every folder of inputs about to be opened by open_input_folder, with the path as
// the caller gave it (before it is resolved).
void set_folder_open_hook(InputOpenHook hook);

// The refusal for a file found changed since it was opened or inspected:
// "INPUT_CHANGED" "素材文件已发生变化，请重新分析后再生成".
ServiceError input_changed();

// Opens `opened`'s canonical path again as open_input does and confirms it still names the very
// file that is open (same identity); a refusal otherwise.
ServiceResult<void> confirm_unchanged(const OpenedInput& opened,
                                      std::optional<std::span<const std::filesystem::path>> roots);

}  // namespace tz::fs
