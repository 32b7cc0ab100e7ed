/*
 * Describes output files, folds the descriptions into manifests with a reproducible identity, and
 * decides whether a saved manifest still fits a fresh one. A file becomes an ArtifactFile through
 * describe_file_cancellable, and make_manifest sorts such records and hashes their canonical form.
 * Separately, file_stamps records only file status, which is much cheaper than hashing and lets a
 * caller detect change around a capture. The match functions differ in strictness: some compare
 * contents or whole identities, while semantic_manifest_match looks at file names, count, upstream
 * and semantic identity.
 */
#include "pipeline/artifacts/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/records/json.h"
#include "core/text/utf8.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// Keeps the raw error number of the library call, so these failures are reported the same way as
// those of lstat.
Error io_from(const std::error_code& ec) {
  return Error::io_errno(ec.value());
}

// lstat(2) without following a link at the path itself.
Result<struct stat> status_nofollow(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

Result<stdfs::path> real_path(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return fail(io_from(ec));
  return c;
}

// The modification time in nanoseconds, or none when before the epoch or beyond 64 bits.
std::optional<uint64_t> modified_nanos(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
  const auto nsec = static_cast<uint64_t>(st.st_mtim.tv_nsec);
  constexpr uint64_t kGiga = 1'000'000'000;
  // Tests by division before multiplying, so that the sum below cannot wrap. For 1 s and
  // 500,000,000 ns the result is 1,500,000,000.
  if (sec > (UINT64_MAX - nsec) / kGiga) return std::nullopt;
  return sec * kGiga + nsec;
}

// Path comparison works on whole components, not on bytes: "a/b" comes before "a-b" here because
// "a" is shorter than "a-b", whereas as plain strings "a-b" would come first. make_manifest sorts
// by the plain string, so the two orders can differ.
void sort_component_wise(std::vector<stdfs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end());
}

}  // namespace

std::string manifest_canonical_form(std::string_view upstream_identity, uint64_t expected_count,
                                    const std::optional<std::string>& semantic_identity,
                                    const std::vector<ArtifactFile>& files) {
  // The key names, the element order and the modification time all feed the digest. Changing this
  // layout changes the identity of every manifest, and saved ones compared by identity would stop
  // matching.
  json::Value list = json::Value::array();
  list.items().reserve(files.size());
  for (const auto& f : files) {
    json::Value o = json::Value::object();
    o.set("relativePath", f.relative_path);
    o.set("fileType", project::to_json_string(project::ArtifactFileType::RegularFile));
    o.set("fileSize", f.file_size);
    o.set_opt("modifiedNanos", f.modified_nanos);
    o.set_opt("sha256", f.sha256);
    list.push_back(std::move(o));
  }
  json::Value form = json::Value::array();
  form.push_back(json::Value(upstream_identity));
  form.push_back(json::Value(expected_count));
  form.push_back(semantic_identity ? json::Value(*semantic_identity) : json::Value());
  form.push_back(std::move(list));
  return form.dump();
}

Result<ArtifactManifest> make_manifest(std::string attempt_label, std::string upstream_identity,
                                       uint64_t expected_count,
                                       std::optional<std::string> semantic_identity,
                                       std::vector<ArtifactFile> files) {
  // Sorting first makes the identity independent of the order in which the caller found the files.
  std::stable_sort(files.begin(), files.end(), [](const ArtifactFile& a, const ArtifactFile& b) {
    return a.relative_path < b.relative_path;
  });
  ArtifactManifest m;
  // The digest has to be taken before the moves below empty its inputs. The attempt label is left
  // out of it, so two attempts with equal inputs and file records get the same identity.
  m.artifact_identity = crypto::sha256_hex(
      manifest_canonical_form(upstream_identity, expected_count, semantic_identity, files));
  m.attempt_id = std::move(attempt_label);
  m.upstream_identity = std::move(upstream_identity);
  m.expected_count = expected_count;
  m.semantic_identity = std::move(semantic_identity);
  m.files = std::move(files);
  return m;
}

// Wraps the one database file as a manifest. Stages that share the file stay distinct through
// their upstream, semantic identity and expected count.
Result<ArtifactManifest> database_manifest_for_file(ArtifactFile file, std::string attempt_label,
                                                    std::string upstream_identity,
                                                    std::string semantic_identity,
                                                    uint64_t expected_count) {
  std::vector<ArtifactFile> files;
  files.push_back(std::move(file));
  return make_manifest(std::move(attempt_label), std::move(upstream_identity), expected_count,
                       std::move(semantic_identity), std::move(files));
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" hashes differently from "a"
// then "bc".
void hash_label(crypto::Sha256& h, std::string_view bytes) {
  h.update_field(bytes);
}

std::string attempt_label(const std::optional<std::string>& attempt_id) {
  return attempt_id ? utf8::ascii_lower(*attempt_id) : std::string("legacy-run");
}

Result<ArtifactFile> describe_file_cancellable(const stdfs::path& root, const stdfs::path& file,
                                               bool hash, const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  // The link check has to come before real_path, which resolves links and would hide that the file
  // itself is one. Links in parent folders are accepted as long as the resolved file lies inside
  // the resolved root.
  TZ_TRY(st, status_nofollow(file));
  if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(file));
  TZ_TRY(real_root, real_path(root));
  TZ_TRY(real_file, real_path(file));
  auto r = real_root.begin();
  auto f = real_file.begin();
  // Walks both paths together by component, so root /a/b does not accept /a/bc/x. For /a/b/c/d.png
  // the loop ends with f at "c", and the rest is joined to "c/d.png".
  for (; r != real_root.end(); ++r, ++f) {
    if (f == real_file.end() || *r != *f) return fail(Error::unsupported_path(file));
  }
  std::string relative;
  for (; f != real_file.end(); ++f) {
    if (!relative.empty()) relative += '/';
    relative += f->native();
  }
  // Nothing is left when the root is the file itself, and then there is no relative name to
  // record.
  if (relative.empty()) return fail(Error::unsupported_path(file));
  relative = utf8::lossy(relative);
  std::replace(relative.begin(), relative.end(), '\\', '/');

  ArtifactFile out;
  out.relative_path = std::move(relative);
  // Size and time come from the status read before hashing. A caller that needs them to agree with
  // the digest compares stamps around this call, as CaptureCache::database does.
  out.file_size = static_cast<uint64_t>(st.st_size);
  out.modified_nanos = modified_nanos(st);
  if (hash) {
    TZ_TRY(digest, hash_file_cancellable(file, cancel));
    out.sha256 = std::move(digest);
  }
  return out;
}

Result<std::string> hash_file_cancellable(const stdfs::path& file,
                                          const CancellationToken& cancel) {
  TZ_TRY(d, crypto::sha256_file(file, &cancel));
  return crypto::hex(d);
}

Result<bool> optional_file(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing entry counts as "not there"; other failures, such as a denied permission, are
    // passed on as errors.
    if (errno == ENOENT) return false;
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(path));
  return true;
}

// Walks with an explicit stack instead of recursion, which visits folders in no useful order,
// hence the sort at the end. A missing root is an error here, unlike in file_stamps, and empty
// folders leave no trace in the result.
Result<std::vector<stdfs::path>> regular_files_recursive(const stdfs::path& root) {
  std::vector<stdfs::path> stack{root};
  std::vector<stdfs::path> out;
  while (!stack.empty()) {
    stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return fail(io_from(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(io_from(ec));
      const stdfs::path p = it->path();
      TZ_TRY(st, status_nofollow(p));
      if (S_ISREG(st.st_mode)) {
        out.push_back(p);
      } else if (S_ISDIR(st.st_mode)) {
        stack.push_back(p);
      } else {
        return fail(Error::unsupported_path(p));
      }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be checked once more here; otherwise a partial listing would pass as complete.
    if (ec) return fail(io_from(ec));
  }
  sort_component_wise(out);
  return out;
}

// Stamps folders as well as files, so adding or removing an entry also shows in the modification
// time of its folder.
Result<std::vector<FileStamp>> file_stamps(const std::vector<stdfs::path>& roots,
                                           const CancellationToken& cancel) {
  std::vector<stdfs::path> stack = roots;
  std::vector<FileStamp> out;
  while (!stack.empty()) {
    stdfs::path p = std::move(stack.back());
    stack.pop_back();
    if (cancel.cancelled()) return fail(Error::cancelled());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Covers a missing root and also an entry that vanished between the listing and this call.
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) return fail(Error::unsupported_path(p));
    TZ_TRY(real, real_path(p));
    FileStamp s;
    s.canonical = std::move(real);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.size = static_cast<uint64_t>(st.st_size);
    s.directory = dir;
    if (st.st_ino != 0) {
      // The change time moves even when a tool sets the modification time back, and device plus
      // inode reveal a file replaced by another of the same size and time.
      s.change = ChangeIdentity{st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                                static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    if (dir) {
      std::error_code ec;
      stdfs::directory_iterator it(p, ec);
      if (ec) return fail(io_from(ec));
      for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(io_from(ec));
        stack.push_back(it->path());
      }
      if (ec) return fail(io_from(ec));
    }
    // Moved only now because the listing above still needs the path.
    s.path = std::move(p);
    out.push_back(std::move(s));
  }
  // A fixed order lets callers compare two stamp lists with plain equality.
  std::stable_sort(out.begin(), out.end(),
                   [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  return out;
}

// Modification times are ignored, so a rewritten file with the same bytes still matches. A missing
// digest on either side means no match, even when both are missing.
bool same_file_content(const ArtifactFile& a, const ArtifactFile& b) {
  return a.relative_path == b.relative_path && a.file_size == b.file_size && a.sha256 && b.sha256 &&
         *a.sha256 == *b.sha256;
}

// Leaves sizes and digests out: files that differ in bytes match when their semantic identities
// agree. Names are compared by position, which relies on both lists being sorted by make_manifest.
bool semantic_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh) {
  if (saved.upstream_identity != fresh.upstream_identity) return false;
  if (saved.expected_count != fresh.expected_count) return false;
  if (!saved.semantic_identity || !fresh.semantic_identity) return false;
  if (*saved.semantic_identity != *fresh.semantic_identity) return false;
  if (saved.files.size() != fresh.files.size()) return false;
  for (size_t i = 0; i < saved.files.size(); ++i) {
    if (saved.files[i].relative_path != fresh.files[i].relative_path) return false;
  }
  return true;
}

bool matching_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh) {
  // The tag on the saved manifest selects the rule. Without it the files must agree in content,
  // and an empty saved list is refused because it would prove nothing.
  if (saved.semantic_identity && saved.semantic_identity->starts_with(kMatchesV2Tag)) {
    return semantic_manifest_match(saved, fresh);
  }
  if (saved.upstream_identity != fresh.upstream_identity) return false;
  if (saved.expected_count != fresh.expected_count) return false;
  if (saved.files.empty() || saved.files.size() != fresh.files.size()) return false;
  for (size_t i = 0; i < saved.files.size(); ++i) {
    if (!same_file_content(saved.files[i], fresh.files[i])) return false;
  }
  return true;
}

bool candidate_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh) {
  if (saved.artifact_identity.empty()) return false;
  if (saved.semantic_identity) {
    return saved.artifact_identity == fresh.artifact_identity &&
           saved.upstream_identity == fresh.upstream_identity;
  }
  // A saved manifest without a semantic identity was hashed with null in that place, so the fresh
  // files are hashed again in the same form before the identities are compared.
  auto legacy = make_manifest(fresh.attempt_id, fresh.upstream_identity, fresh.expected_count,
                              std::nullopt, fresh.files);
  if (!legacy) return false;
  return saved.artifact_identity == legacy->artifact_identity &&
         saved.upstream_identity == fresh.upstream_identity;
}

}  // namespace tz::pipeline
