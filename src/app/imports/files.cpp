/*
 * Finds the files of a Gaussian model on disk and turns them into a fingerprint, keeping no state
 * between calls. Names are handled first: a path is scanned for files, a file's name gives its
 * format, and a JSON index is expanded into the images it names. Then the names are opened, and
 * from there the hashing works on descriptors with positioned reads. The order of the files
 * matters on the way: the index stays first in its list, while the digest sorts its own view of
 * the set.
 */
#include "app/imports/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/text/utf8.h"

namespace tz::app::imports {

namespace stdfs = std::filesystem;
using project::ImportedGaussianFormat;

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// None for a path without a last component, such as one ending in a slash, and for a name that is
// not valid UTF-8.
std::optional<std::string> utf8_name(const stdfs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !utf8::valid(name)) return std::nullopt;
  return name;
}

Error io_error(const std::error_code& ec) {
  return Error::io_errno(ec.value());
}

Result<stdfs::path> canonical_of(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return fail(io_error(ec));
  return c;
}

// Compares whole components, so /a/bc is not inside /a/b, while the root counts as inside itself.
// Both paths must be canonical already, because links and ".." are compared as plain names.
bool inside(const stdfs::path& root, const stdfs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

// Walks the whole document and keeps the strings ending in .webp, in any letter case, whatever key
// holds them. Duplicates stay in; sog_allowed_files drops them once they are resolved.
void collect_webp(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string lower = ascii_lower(v.as_string());
    if (lower.size() >= 5 && lower.ends_with(".webp")) out.push_back(v.as_string());
  } else if (v.is_array()) {
    for (const auto& item : v.items()) collect_webp(item, out);
  } else if (v.is_object()) {
    // Visiting the keys in sorted order makes the list independent of the order in which the index
    // was written.
    std::vector<const json::Member*> sorted;
    for (const auto& m : v.members()) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const auto* m : sorted) collect_webp(m->value, out);
  }
}

struct Stat {
  uint64_t size = 0;
  std::optional<uint64_t> modified_ms;
};

Result<Stat> stat_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  Stat out;
  out.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 is left unset, since the unsigned result could not hold it. Otherwise 5 s
  // and 250,000,000 ns give 5000 + 250 = 5250 ms.
  if (st.st_mtim.tv_sec >= 0)
    out.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return out;
}

// Feeds the open file's bytes, from its start, through one bounded buffer; the count fed is
// returned so that the length can follow the content into the digest.
Result<uint64_t> feed_file(int fd, crypto::Sha256& digest, std::string& buffer) {
  uint64_t total = 0;
  for (;;) {
    // The explicit offset leaves the descriptor's own position alone, so the same open file can be
    // hashed again or read elsewhere. The buffer must not be empty, or the first read would look
    // like the end of the file.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  return total;
}

// A model file the opener refused. One the system will not open for reading (no permission, gone)
// fails with the system's reason, as a failed read does: a second open asks for that reason alone
// and reads nothing. A name that no longer leads to a plain file (a link put there, a folder) is
// refused by its name (the user picked it) and the opener's reason.
Error open_refusal(const stdfs::path& p, const ServiceError& e) {
  // O_NONBLOCK keeps this open from waiting on a FIFO put at the name. O_NOFOLLOW makes a link
  // there fail with ELOOP, which goes on to the message below instead of being reported as an I/O
  // error.
  const int probe = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0 && errno != ELOOP) return Error::io(IoError::from_errno(errno));
  if (probe >= 0) ::close(probe);
  return Error::message(
      fmt::format("无法打开导入文件 {}：{}: {}", utf8::lossy(p.string()), e.code, e.message));
}

}  // namespace

std::optional<ImportedGaussianFormat> import_format(const stdfs::path& path) {
  auto name = utf8_name(path);
  if (!name) return std::nullopt;
  const std::string lower = ascii_lower(*name);
  // Tested before the extension because "json" is not among the accepted ones: scene.json gives
  // none, and so does model.ply.gz, whose last extension is gz.
  if (lower == "meta.json") return ImportedGaussianFormat::Sog;
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = lower.substr(dot + 1);
  if (ext == "ply") return ImportedGaussianFormat::Ply;
  if (ext == "sog") return ImportedGaussianFormat::Sog;
  if (ext == "spz") return ImportedGaussianFormat::Spz;
  if (ext == "splat") return ImportedGaussianFormat::Splat;
  if (ext == "ksplat") return ImportedGaussianFormat::Ksplat;
  return std::nullopt;
}

Result<std::vector<stdfs::path>> scan_files(const stdfs::path& path) {
  TZ_TRY(root, canonical_of(path));
  std::error_code ec;
  if (stdfs::is_regular_file(root, ec)) return std::vector<stdfs::path>{stdfs::path(root)};
  if (!stdfs::is_directory(root, ec)) return fail(Error::unsupported_path(root));
  std::vector<stdfs::path> files;
  std::vector<std::pair<stdfs::path, int>> stack;
  stack.emplace_back(root, 0);
  size_t entries = 0;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(io_error(ec));
      // Counts entries of every kind over all folders of the scan, links and skipped folders
      // included: the 20,000th still passes and the 20,001st fails the scan.
      if (++entries > kScanEntryLimit)
        return fail_message("导入目录超过 20,000 个条目的安全扫描上限");
      // The entry's own type is asked for, not that of a link's target. A link is therefore
      // neither folder nor file here and is skipped, so the walk cannot loop or leave the root.
      const auto type = it->symlink_status(ec).type();
      if (ec) return fail(io_error(ec));
      if (type == stdfs::file_type::directory) {
        // The root has depth 0, so folders down to depth 4 are opened and those below them are
        // passed over without an error.
        if (depth < kScanMaxDepth) stack.emplace_back(it->path(), depth + 1);
      } else if (type == stdfs::file_type::regular) {
        files.push_back(it->path());
      }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check at its top; without this test a partly read folder would pass as complete.
    if (ec) return fail(io_error(ec));
  }
  // Directory order is unspecified, so sorting gives the same list on each scan of the same tree.
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::vector<stdfs::path>> sog_allowed_files(const stdfs::path& path) {
  // Anything but a .json index is a model in one file and is returned as given, neither resolved
  // nor opened here.
  if (path.extension() != ".json") return std::vector<stdfs::path>{path};
  if (!path.has_parent_path()) return fail(Error::unsupported_path(path));
  TZ_TRY(root, canonical_of(path.parent_path()));
  TZ_TRY(meta, canonical_of(path));
  std::string text;
  {
    std::string buffer(kPieceBytes, '\0');
    // Read from the file it opens as named, never through a link put at the name.
    auto opened = fs::open_exact(meta);
    if (!opened) return fail(open_refusal(meta, opened.error()));
    const int fd = opened->fd();
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail_errno(errno);
      }
      if (n == 0) break;
      // The size is tested after each append, so the text can pass the limit of 64 × 1,024,000 =
      // 65,536,000 bytes by at most one piece before it is refused.
      text.append(buffer.data(), static_cast<size_t>(n));
      // A bundle's meta file is a small index; a huge one is not a SOG meta file.
      if (text.size() > 64 * kPieceBytes) return fail(Error::json("SOG meta.json is too large"));
    }
  }
  auto value = json::parse(text);
  if (!value) return fail(Error::json(value.error().display()));
  std::vector<std::string> names;
  collect_webp(*value, names);
  std::vector<stdfs::path> files{meta};
  for (const auto& name : names) {
    const stdfs::path rel(name);
    // A ".." is refused wherever it stands, even in a/../b.webp, which would stay inside the
    // folder.
    const bool climbs =
        std::any_of(rel.begin(), rel.end(), [](const stdfs::path& c) { return c == ".."; });
    if (rel.is_absolute() || climbs)
      return fail_message(fmt::format("SOG 引用了导入目录外的文件：{}", name));
    const stdfs::path candidate = root / rel;
    std::error_code ec;
    // This looks at the last component only. A linked folder on the way is followed by the
    // resolution below and then has to pass the inside test. An error here is left for that
    // resolution to report as a missing file.
    const auto own = stdfs::symlink_status(candidate, ec);
    if (!ec && own.type() == stdfs::file_type::symlink)
      return fail_message(fmt::format("SOG 不允许通过符号链接读取关联文件：{}", name));
    auto resolved = canonical_of(candidate);
    if (!resolved) return fail_message(fmt::format("SOG 缺少关联文件：{}", name));
    if (!inside(root, *resolved) || !stdfs::is_regular_file(*resolved, ec))
      return fail_message(fmt::format("SOG 关联文件路径无效：{}", name));
    // Compared after resolving, so a.webp and ./a.webp are listed once.
    if (std::find(files.begin(), files.end(), *resolved) == files.end()) files.push_back(*resolved);
  }
  return files;
}

Result<std::vector<fs::OpenedInput>> open_model_files(const std::vector<stdfs::path>& paths) {
  std::vector<fs::OpenedInput> opened;
  opened.reserve(paths.size());
  for (const auto& p : paths) {
    auto file = fs::open_exact(p);
    if (!file) return fail(open_refusal(p, file.error()));
    opened.push_back(std::move(*file));
  }
  return opened;
}

Result<project::ExternalFileFingerprint> fingerprint_opened(
    const std::vector<fs::OpenedInput>& files) {
  std::string buffer(kPieceBytes, '\0');
  crypto::Sha256 digest;
  project::ExternalFileFingerprint out;
  if (files.size() == 1) {
    TZ_TRY(st, stat_open(files[0].fd()));
    TZ_TRY(fed, feed_file(files[0].fd(), digest, buffer));
    (void)fed;
    out.file_size = st.size;
    out.modified_ms = st.modified_ms;
    out.sha256 = digest.finish_hex();
    return out;
  }
  // Pointers are sorted because the caller's order, with the index first, must stay as it is.
  std::vector<const fs::OpenedInput*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const fs::OpenedInput* a, const fs::OpenedInput* b) {
    return a->canonical() < b->canonical();
  });
  for (const fs::OpenedInput* f : sorted) {
    TZ_TRY(st, stat_open(f->fd()));
    // The sum stops at the largest 64-bit value instead of wrapping round to a small size.
    out.file_size = st.size > UINT64_MAX - out.file_size ? UINT64_MAX : out.file_size + st.size;
    // The newest time among the files stands for the set; files without a time are passed over.
    if (st.modified_ms && (!out.modified_ms || *st.modified_ms > *out.modified_ms))
      out.modified_ms = st.modified_ms;
    // Only the last component enters the digest, so a set moved as a whole to another folder keeps
    // its hash. A name that is not UTF-8 is fed as an empty field.
    auto name = utf8_name(f->canonical());
    digest.update_field(name ? *name : std::string());
    digest.update_u64_le(st.size);
    TZ_TRY(fed, feed_file(f->fd(), digest, buffer));
    // The length was fed before the bytes: a file that changed meanwhile has no fingerprint.
    if (fed != st.size)
      return fail(Error::io(
          IoError::custom(fmt::format("{} changed while it was read", f->canonical().string()))));
  }
  out.sha256 = digest.finish_hex();
  return out;
}

Result<project::ExternalFileFingerprint> fingerprint_files(const std::vector<stdfs::path>& paths) {
  TZ_TRY(opened, open_model_files(paths));
  return fingerprint_opened(opened);
}

}  // namespace tz::app::imports
