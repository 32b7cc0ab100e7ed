/*
 * Stores the deletion bitmap of each edit revision as a checksummed file in the project's `edits`
 * folder, reads it back and clears it away. Writing goes through a temporary file and a rename, so
 * a reader finds either a whole mask or none under the final name. Reading accepts a file only if
 * its header agrees with the editing record and its bitmap agrees with the header. Files are
 * reached through a descriptor of the folder, opened without following a symbolic link, so
 * swapping the path midway can't redirect the work elsewhere.
 */
#include "splat/edits/deletion_mask.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"

namespace tz::splat {

namespace {

constexpr char kMagic[8] = {'V', 'R', 'K', 'M', 'A', 'S', 'K', '\0'};

// Low byte first whatever the host's byte order, as get_u32 and get_u64 expect.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from sign-extending over the bits already
  // gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// 16 GiB of bitmap, which is 2^37 Gaussians at eight per byte.
constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 34;

uint64_t bitmap_length(uint64_t n) {
  // Rounds up without computing n + 7, which could overflow for a count read from a damaged
  // record. Nine Gaussians need 2 bytes.
  return n / 8 + (n % 8 != 0 ? 1 : 0);
}

// Opens the project's `edits` folder without following a symbolic link in its place.
Result<fs::Fd> open_edits_dir(const std::filesystem::path& project) {
  return fs::open(project / "edits", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Loops because read() may deliver less than asked. An end of file before `n` bytes is an error,
// not a short result.
Status read_exact_fd(int fd, char* dst, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, dst, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (r == 0) return fail(Error::io(IoError::custom("failed to fill whole buffer")));
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

std::string io_text(const Error& e) {
  if (const IoError* io = e.io_error()) return io->display();
  return e.display();
}

// Removes `name` inside the folder `parent` and, for a folder, everything in it; a symbolic link
// is removed itself and never followed.
Status remove_tree_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With these flags a plain file or a symbolic link fails to open in one of these two ways, and
    // is then unlinked as an entry.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return fail_errno(errno);
      return {};
    }
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  // On success the stream owns `fd` and closedir releases it; only a failure here leaves it to be
  // closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  // Names are gathered before anything is deleted, so the listing is not read while the folder
  // changes.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  Status st;
  for (const auto& n : names) {
    if (::unlinkat(::dirfd(dir), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a folder reports EISDIR on Linux and EPERM on other systems. A file that truly may
    // not be removed also lands here, and the recursive call then returns its error.
    if (errno == EISDIR || errno == EPERM) {
      st = remove_tree_at(::dirfd(dir), n.c_str());
      if (!st) break;
      continue;
    }
    st = fail_errno(errno);
    break;
  }
  ::closedir(dir);
  if (!st) return st;
  // Works only on an empty folder, so it has to follow the loop. An entry that has vanished
  // meanwhile counts as removed.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

}  // namespace

std::filesystem::path mask_path(const std::filesystem::path& project, uint64_t revision) {
  return project / "edits" / fmt::format("deleted-{}.mask", revision);
}

// 64-bit FNV-1a, which mixes in the byte before multiplying. Changing the order or a constant
// would make every mask already on disk fail its checksum.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Result<uint64_t> count_deleted(std::string_view bitmap, uint64_t n) {
  const uint64_t expected = bitmap_length(n);
  if (bitmap.size() != expected)
    return fail_message(fmt::format("Gaussian 删除位图长度无效：期望 {} 字节，实际 {} 字节",
                                    expected, bitmap.size()));
  // Bits past the last Gaussian must be 0: for n = 10 the second byte shifted right by 2 has to
  // vanish. A remainder implies at least one byte, so back() is valid.
  if (n % 8 != 0 && (static_cast<unsigned char>(bitmap.back()) >> (n % 8)) != 0)
    return fail_message("Gaussian 删除位图包含越界数据");
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= bitmap.size(); i += 8) {
    uint64_t w;
    // memcpy avoids a misaligned 64-bit load, and the byte order doesn't matter to a bit count.
    std::memcpy(&w, bitmap.data() + i, 8);
    count += static_cast<uint64_t>(std::popcount(w));
  }
  for (; i < bitmap.size(); ++i)
    count += static_cast<uint64_t>(std::popcount(static_cast<unsigned char>(bitmap[i])));
  return count;
}

Result<std::filesystem::path> write_mask_atomic(const std::filesystem::path& project,
                                                uint64_t revision, uint64_t n,
                                                std::string_view bitmap) {
  // Checks the bitmap before the disk is touched, and supplies the count for the header.
  TZ_TRY(deleted, count_deleted(bitmap, n));
  TZ_CHECK(fs::make_dirs(project / "edits"));
  TZ_TRY(dir, open_edits_dir(project));
  const std::filesystem::path final_path = mask_path(project, revision);
  const std::string final_name = final_path.filename().string();
  // Created in the target folder because a rename is atomic only within one file system. The
  // `.tmp` ending also keeps cleanup_old_masks from taking it for a mask.
  const std::string tmp_name = fmt::format(".deleted-{}.mask.tmp", crypto::uuid_v4());

  int raw = ::openat(dir.get(), tmp_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return fail_errno(errno);
  fs::Fd file(raw);
  std::string data;
  data.reserve(kMaskHeaderSize + bitmap.size());
  data.append(kMagic, sizeof kMagic);
  // Format version, at offset 8 after the magic. Then follow revision at 12, Gaussian count at 20,
  // deleted count at 28, bitmap length at 36 and checksum at 44; read_mask uses the same offsets.
  put_u32(data, 1);
  put_u64(data, revision);
  put_u64(data, n);
  put_u64(data, deleted);
  put_u64(data, bitmap.size());
  put_u64(data, fnv1a64(bitmap));
  data.append(bitmap);
  Status st = fs::write_all(file.get(), data);
  // Flushed before the rename, or a crash could leave the final name on a file whose contents
  // never reached the disk.
  if (st) st = fs::fsync_fd(file.get());
  if (st && ::renameat(dir.get(), tmp_name.c_str(), dir.get(), final_name.c_str()) != 0)
    st = fail_errno(errno);
  if (!st) {
    (void)file.close();
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return fail(st.error());
  }
  TZ_CHECK(file.close());
  (void)fs::fsync_fd(dir.get());
  return final_path;
}

Result<std::string> read_mask(const std::filesystem::path& project,
                              const splat::GaussianEditing& editing) {
  const uint64_t n = editing.source_splat_count;
  const uint64_t len = bitmap_length(n);
  // No model holds this many Gaussians (the PLY would pass 8 TiB); refuse the record before a
  // bitmap is sized from it.
  if (len > kMaxBitmapBytes) return fail_message(std::string(splat::kEditingCountMismatch));
  // Revision 0 means nothing was ever saved: no file is opened and the result is all zeros,
  // provided the record claims no deletions.
  if (editing.revision == 0) {
    if (editing.deleted_count != 0) return fail_message("Gaussian 编辑状态缺少删除位图修订号");
    return std::string(len, '\0');
  }
  const std::filesystem::path path = mask_path(project, editing.revision);
  // Groups both opens so that a missing folder and a missing file end in the same message with the
  // path.
  auto opened = [&]() -> Result<fs::Fd> {
    TZ_TRY(dir, open_edits_dir(project));
    int fd = ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    return fs::Fd(fd);
  }();
  if (!opened)
    return fail_message(
        fmt::format("无法读取 Gaussian 编辑位图 {}：{}", path.string(), io_text(opened.error())));
  const int fd = opened->get();
  char head[kMaskHeaderSize];
  // The checksum field is read separately, so a file cut off inside it is reported differently
  // from one with a damaged header.
  if (auto s = read_exact_fd(fd, head, 44); !s)
    return fail_message(fmt::format("Gaussian 编辑位图 header 损坏：{}", io_text(s.error())));
  if (std::memcmp(head, kMagic, 8) != 0) return fail_message("Gaussian 编辑位图标识无效");
  if (auto s = read_exact_fd(fd, head + 44, 8); !s)
    return fail_message(fmt::format("Gaussian 编辑位图校验字段损坏：{}", io_text(s.error())));
  const uint32_t version = get_u32(head + 8);
  const uint64_t revision = get_u64(head + 12), count = get_u64(head + 20),
                 deleted = get_u64(head + 28), length = get_u64(head + 36),
                 checksum = get_u64(head + 44);
  // Ties the file to this very record, so a mask from another revision or model is refused even if
  // it is intact.
  if (length != len || version != 1 || revision != editing.revision || count != n ||
      deleted != editing.deleted_count)
    return fail_message("Gaussian 编辑位图元数据不匹配");
  // A file shorter than its bitmap fails like a short read, before the bitmap is allocated.
  TZ_TRY(file_size, [&]() -> Result<uint64_t> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }());
  if (file_size < kMaskHeaderSize + len)
    return fail_message("Gaussian 编辑位图内容损坏：failed to fill whole buffer");
  std::string bitmap(len, '\0');
  if (auto s = read_exact_fd(fd, bitmap.data(), bitmap.size()); !s)
    return fail_message(fmt::format("Gaussian 编辑位图内容损坏：{}", io_text(s.error())));
  // The file must end right after the bitmap, so one more read has to return 0.
  char extra;
  for (;;) {
    ssize_t r = ::read(fd, &extra, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_errno(errno);
    if (r > 0) return fail_message("Gaussian 编辑位图包含多余数据");
    break;
  }
  if (fnv1a64(bitmap) != checksum) return fail_message("Gaussian 编辑位图校验失败");
  // The checksum covers the bitmap alone, so the header's count is verified by counting again;
  // this also refuses bits beyond the last Gaussian.
  TZ_TRY(counted, count_deleted(bitmap, n));
  if (counted != deleted) return fail_message("Gaussian 编辑位图校验失败");
  return bitmap;
}

// Best effort: failures are dropped and the files stay. The mask of `keep_revision` must be the
// one the project still refers to, as every other `.mask` file in the folder goes.
void cleanup_old_masks(const std::filesystem::path& project, uint64_t keep_revision) {
  auto dir = open_edits_dir(project);
  if (!dir) return;
  // closedir will close the descriptor given to the stream, while the original is still needed for
  // the unlinking below.
  int listing = ::dup(dir->get());
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  const std::string keep = fmt::format("deleted-{}.mask", keep_revision);
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == keep) continue;
    size_t dot = name.rfind('.');
    // Matches on the ending alone, whatever the name before it; a file called just `.mask` is
    // spared.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "mask") continue;
    doomed.emplace_back(name);
  }
  ::closedir(d);
  // unlinkat without AT_REMOVEDIR removes a symbolic link itself and refuses folders.
  for (const auto& name : doomed) ::unlinkat(dir->get(), name.c_str(), 0);
}

Status remove_edit_files(const std::filesystem::path& project) {
  auto parent = fs::open(project, O_RDONLY | O_DIRECTORY);
  // A project folder that can't be opened, or has no `edits` entry, leaves nothing to remove and
  // counts as success.
  if (!parent) return {};
  struct stat st {};
  if (::fstatat(parent->get(), "edits", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // Removes the link itself and leaves the folder it points to untouched.
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent->get(), "edits", 0) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
  }
  // Refuses a plain file named `edits`, which remove_tree_at would otherwise delete.
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return remove_tree_at(parent->get(), "edits");
}

}  // namespace tz::splat
