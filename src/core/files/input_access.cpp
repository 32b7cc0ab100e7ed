/*
 * Turns a path from a caller into an open descriptor on the file that was checked. admit resolves
 * the name and matches it against the roots, open_walked descends to it from the admitting root
 * through descriptors, and regular_input checks the type and records the identity. Folders go
 * through the same first two steps, and their members are then opened relative to the held
 * descriptor. The two hooks share one mutex and run ahead of the opens.
 */
#include "core/files/input_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

namespace tz::fs {

namespace stdfs = std::filesystem;

namespace {

// "INVALID_PATH" for an input that exists but is no regular file (a folder, a FIFO, a device).
constexpr std::string_view kNotRegularFileMessage = "输入不是普通文件";

// Compares component by component, so "/a/bc" is not inside "/a/b" although the text begins the
// same. Equal paths count as inside.
bool lies_inside(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

ServiceError invalid_path(std::string_view message = kInputMissingMessage) {
  return ServiceError("INVALID_PATH", std::string(message));
}

ServiceError not_authorized() {
  return ServiceError("PATH_NOT_AUTHORIZED", std::string(kOutsideRootsMessage));
}

// The canonical input and the root that admits it ("/" when nothing restricts the read).
struct Admitted {
  stdfs::path canonical;
  stdfs::path root;
};

ServiceResult<Admitted> admit(const stdfs::path& input,
                              std::optional<std::span<const stdfs::path>> roots) {
  if (has_nul(input.native())) return std::unexpected(invalid_path(kPathHasNulMessage));
  std::error_code ec;
  stdfs::path canon = stdfs::canonical(input, ec);
  if (ec) return std::unexpected(invalid_path());
  // No roots at all means no restriction, while an empty span reaches the loop, matches nothing
  // and refuses every input.
  if (!roots) return Admitted{std::move(canon), "/"};
  for (const auto& root : *roots) {
    if (has_nul(root.native())) continue;
    std::error_code rec;
    const stdfs::path croot = stdfs::canonical(root, rec);
    // The comparison with the root as given drops one reached through a link, and also one written
    // with a trailing separator, since "/a/b/" has one component more than "/a/b".
    if (!rec && croot == root && lies_inside(canon, croot))
      return Admitted{std::move(canon), croot};
  }
  return std::unexpected(not_authorized());
}

// Why opening `name` under `dir` failed: a link there is `on_link`, anything else an input that
// cannot be read.
ServiceError open_failure(int dir, const char* name, const ServiceError& on_link) {
  // The name is looked at again because errno does not tell enough: with O_DIRECTORY and
  // O_NOFOLLOW together, Linux reports a link as ENOTDIR, the same as for a plain file.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return on_link;
  return invalid_path();
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
InputOpenHook& hook() {
  static InputOpenHook h;
  return h;
}
InputOpenHook& folder_hook() {
  static InputOpenHook h;
  return h;
}

// The hook is copied under the lock and called after it is released, so a hook may itself set
// another one without a deadlock.
void run_hook(const stdfs::path& canonical, InputOpenHook& (*which)() = hook) {
  InputOpenHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = which();
  }
  if (h) h(canonical);
}

// O_NONBLOCK keeps the open of a FIFO without a writer from hanging before regular_input can
// refuse it, and O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the admitted path with `flags` for its last component, walking down from its root one
// component at a time without following a link. The path was canonical when it was admitted, so
// a link met now was put there since: outside the roots when roots restrict the read, else a
// path that changed after it was resolved.
ServiceResult<Fd> open_walked(const Admitted& a, int flags, bool restricted) {
  const ServiceError on_link = restricted ? not_authorized() : input_changed();
  // For "/a/b/c.jpg" admitted by "/a" this is "b/c.jpg": the loop opens "b" as a folder and the
  // last step opens "c.jpg" with `flags`. An input that is the root gives ".".
  const stdfs::path rel = a.canonical.lexically_relative(a.root);
  if (rel.empty() || rel == ".") {
    // The root itself: canonical as configured, so no link in its name.
    Fd file(::open(a.root.c_str(), flags));
    if (!file) return std::unexpected(errno == ELOOP ? on_link : invalid_path());
    return file;
  }
  Fd dir(::open(a.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(invalid_path());
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(on_link);
    Fd next(::openat(dir.get(), parts[i].c_str(), kFolderFlags));
    if (!next) return std::unexpected(open_failure(dir.get(), parts[i].c_str(), on_link));
    dir = std::move(next);
  }
  Fd file(::openat(dir.get(), parts.back().c_str(), flags));
  if (!file) return std::unexpected(open_failure(dir.get(), parts.back().c_str(), on_link));
  return file;
}

ServiceResult<OpenedInput> regular_input(Fd file, stdfs::path canonical) {
  struct stat st {};
  // Type and identity are taken from the descriptor, so they describe the file that will be read
  // even if the name has moved on.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(invalid_path());
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_path(kNotRegularFileMessage));
  return OpenedInput(std::move(file), std::move(canonical), FileIdentity::of(st));
}

ServiceResult<OpenedInput> open_admitted(const Admitted& a, bool restricted) {
  run_hook(a.canonical);
  TZ_TRY(file, open_walked(a, kFileFlags, restricted));
  return regular_input(std::move(file), a.canonical);
}

}  // namespace

bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

ServiceResult<stdfs::path> authorize_input(const stdfs::path& input,
                                           std::span<const stdfs::path> roots) {
  TZ_TRY(admitted, admit(input, roots));
  return std::move(admitted.canonical);
}

bool only_ours(const struct stat& st) {
  // Mode 0644 passes and 0664 does not. The owner is compared with the effective user.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FileIdentity FileIdentity::of(const struct stat& st) {
  // Times are folded into one number: 12 s and 5 ns give 12000000005. A file going from 0644 to
  // 0664 between two looks compares unequal, because this field goes from zero to its change time.
  const int64_t changed =
      only_ours(st) ? 0 : static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, changed};
}

Result<std::vector<FolderEntry>> list_entries(const OpenedFolder& folder) {
  // A descriptor of its own for the listing, so that the folder's stays where it is.
  Fd own(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail_at(folder.canonical(), errno);
  // fdopendir takes over the descriptor only on success, so `own` gives it up after the check;
  // from then on closedir closes it.
  DIR* d = ::fdopendir(own.get());
  if (!d) return fail_at(folder.canonical(), errno);
  (void)own.release();
  std::vector<FolderEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err) return fail_at(folder.canonical(), err);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry deleted since readdir returned it is left out instead of failing the whole
      // listing.
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return fail_at(folder.canonical() / name, err);
    }
    out.push_back({name, FileIdentity::of(st), S_ISREG(st.st_mode), S_ISLNK(st.st_mode)});
  }
  return out;
}

ServiceResult<OpenedFolder> open_input_folder(const stdfs::path& input,
                                              std::optional<std::span<const stdfs::path>> roots) {
  // Runs ahead of admit, so a change the hook makes is already there when the path is resolved.
  run_hook(input, folder_hook);
  TZ_TRY(admitted, admit(input, roots));
  TZ_TRY(folder, open_walked(admitted, kFolderFlags, roots.has_value()));
  return OpenedFolder(std::move(folder), std::move(admitted.canonical), roots.has_value());
}

Result<FileIdentity> OpenedFolder::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_at(canonical_, errno);
  // Size and times stay zero, so compare this only with another result of identity(), not with
  // FileIdentity::of on the same folder.
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

ServiceError link_refused(bool restricted) {
  return restricted ? not_authorized() : invalid_path(kLinkRefusedMessage);
}

ServiceResult<OpenedInput> open_member(const OpenedFolder& folder, const std::string& name,
                                       const FileIdentity* expected) {
  // openat ignores the folder's descriptor for a name starting with "/", and ".." would leave the
  // folder, so the name must be one plain component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      has_nul(name))
    return std::unexpected(invalid_path());
  const stdfs::path canonical = folder.canonical() / name;
  run_hook(canonical);
  Fd file(::openat(folder.fd(), name.c_str(), kFileFlags));
  // With `expected`, a link counts as a change even in a restricted folder, but a name that has
  // vanished is still INVALID_PATH.
  if (!file)
    return std::unexpected(open_failure(
        folder.fd(), name.c_str(), expected ? input_changed() : link_refused(folder.restricted())));
  TZ_TRY(opened, regular_input(std::move(file), canonical));
  if (expected && !(opened.identity() == *expected)) return std::unexpected(input_changed());
  return opened;
}

stdfs::path OpenedInput::descriptor_path() const {
  return stdfs::path("/proc/self/fd") / std::to_string(fd_.get());
}

std::optional<int> descriptor_of(const stdfs::path& path) {
  const std::string& text = path.native();
  constexpr std::string_view prefix = "/proc/self/fd/";
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  int fd = -1;
  const char* first = text.data() + prefix.size();
  const char* last = text.data() + text.size();
  auto [end, err] = std::from_chars(first, last, fd);
  // "/proc/self/fd/12" gives 12. "12/x" stops before the end, "-3" parses but is negative, and a
  // number too large for int sets `err`, so these give none.
  if (err != std::errc() || end != last || fd < 0) return std::nullopt;
  return fd;
}

ServiceResult<OpenedInput> open_input(const stdfs::path& input,
                                      std::optional<std::span<const stdfs::path>> roots) {
  TZ_TRY(admitted, admit(input, roots));
  return open_admitted(admitted, roots.has_value());
}

ServiceResult<OpenedInput> open_exact(const stdfs::path& path) {
  if (has_nul(path.native())) return std::unexpected(invalid_path(kPathHasNulMessage));
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) return std::unexpected(invalid_path());
  // The path is normalised as text and not resolved, so a link in it meets the walk and is
  // refused. "/a/b/../c" becomes "/a/c" whatever "b" is.
  return open_admitted(Admitted{absolute.lexically_normal(), "/"}, false);
}

// An empty function clears the hook, since run_hook skips it.
void set_input_open_hook(InputOpenHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

void set_folder_open_hook(InputOpenHook h) {
  std::lock_guard lock(hook_mutex());
  folder_hook() = std::move(h);
}

ServiceError input_changed() {
  return ServiceError("INPUT_CHANGED", "素材文件已发生变化，请重新分析后再生成");
}

ServiceResult<void> confirm_unchanged(const OpenedInput& opened,
                                      std::optional<std::span<const stdfs::path>> roots) {
  // Reopening finds a name that now leads to another file, and the fstat below finds a rewrite of
  // the open one. A refusal from the reopening is passed on as it is, and the input hook runs
  // again here.
  TZ_TRY(again, open_input(opened.canonical(), roots));
  struct stat st {};
  if (::fstat(opened.fd(), &st) != 0 || !(FileIdentity::of(st) == opened.identity()) ||
      !(again.identity() == opened.identity()))
    return std::unexpected(input_changed());
  return {};
}

}  // namespace tz::fs
