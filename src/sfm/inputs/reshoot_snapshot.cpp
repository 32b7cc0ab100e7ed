/*
 * Builds, publishes, loads and verifies a reshoot snapshot: a folder with copies of a COLMAP model
 * and its companion files, described by a JSON manifest. A build validates its inputs, copies and
 * hashes them into a staging folder beside the target, derives the manifest from the copies,
 * renames the folder into place and removes the write bits of its files. The content identity and
 * the derived coordinate frame id are digests over the sorted asset list, so that order must not
 * change. Loading checks the manifest alone, the bound load also recomputes the identity, and
 * verification rereads the listed assets.
 */
#include "sfm/inputs/reshoot_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::sfm {

namespace stdfs = std::filesystem;

namespace {

// Indexed by the enumerator value, so the order must follow the enum. The list in
// snapshot_asset_role_from_json repeats it, because the index found there is cast back to a role.
constexpr std::string_view kRoleNames[] = {"image",     "mask", "colmapDatabase", "sparseModel",
                                           "sourcePly", "gps",  "transform",      "other"};
constexpr size_t kCopyChunk = 256 * 1024;
constexpr uint64_t kManifestLimit = 256ull << 20;
// Counts all header bytes, including the end_header line.
constexpr uint64_t kPlyHeaderLimit = 262'144;
// Hashed ahead of the model files. A different tag changes every derived frame id, and a rebuild
// would then no longer match a snapshot already at its target.
constexpr std::string_view kFrameTag = "tremozin-reshoot-coordinate-frame-v1";

constexpr auto role_codec = json::text_codec(&to_json_string, &snapshot_asset_role_from_json);

// The encoded form of this record and of the camera, image and PLY records below feeds
// snapshot_content_identity. Renaming or adding a field changes the recomputed identity, and saved
// snapshots then fail their identity check.
constexpr auto kAsset = json::record<SnapshotAsset>(
    "SnapshotAsset", json::skip_unknown,
    json::field("role", &SnapshotAsset::role, json::required, role_codec),
    json::field("relativePath", &SnapshotAsset::relative_path),
    json::field("sha256", &SnapshotAsset::sha256),
    json::field("fileSize", &SnapshotAsset::file_size));

constexpr auto kCamera = json::record<SnapshotCamera>(
    "SnapshotCamera", json::skip_unknown, json::field("id", &SnapshotCamera::id),
    json::field("modelId", &SnapshotCamera::model_id), json::field("model", &SnapshotCamera::model),
    json::field("width", &SnapshotCamera::width), json::field("height", &SnapshotCamera::height),
    json::field("params", &SnapshotCamera::params));

constexpr auto kRegisteredImage = json::record<SnapshotRegisteredImage>(
    "SnapshotRegisteredImage", json::skip_unknown, json::field("id", &SnapshotRegisteredImage::id),
    json::field("cameraId", &SnapshotRegisteredImage::camera_id),
    json::field("name", &SnapshotRegisteredImage::name));

constexpr auto kPly = json::record<SnapshotPly>(
    "SnapshotPly", json::skip_unknown, json::field("relativePath", &SnapshotPly::relative_path),
    json::field("sha256", &SnapshotPly::sha256), json::field("fileSize", &SnapshotPly::file_size),
    json::field("splatCount", &SnapshotPly::splat_count),
    json::field("shDegree", &SnapshotPly::sh_degree, json::nullable));

// Unknown keys are skipped; the array form lists the values in key order.
constexpr auto kSnapshot = json::record<ReshootSnapshotV3>(
    "ReshootSnapshotV3", json::array_form, json::field("version", &ReshootSnapshotV3::version),
    json::field("snapshotId", &ReshootSnapshotV3::snapshot_id, json::required, json::uuid_codec),
    json::field("sourceProjectId", &ReshootSnapshotV3::source_project_id, json::nullable,
                json::uuid_codec),
    json::field("createdAt", &ReshootSnapshotV3::created_at, json::required, json::datetime_codec),
    json::field("contentIdentity", &ReshootSnapshotV3::content_identity),
    json::field("coordinateFrameId", &ReshootSnapshotV3::coordinate_frame_id),
    json::field("hasErp", &ReshootSnapshotV3::has_erp),
    json::field("cameras", &ReshootSnapshotV3::cameras),
    json::field("registeredImages", &ReshootSnapshotV3::registered_images),
    json::field("assets", &ReshootSnapshotV3::assets),
    json::field("sourcePly", &ReshootSnapshotV3::source_ply, json::nullable));

std::unexpected<Error> invalid_data(std::string text) {
  return fail(Error::io(IoError::custom(std::move(text), EINVAL)));
}

// Tests the shape alone, in either letter case; whether the digest fits the file is settled in
// verify_snapshot_observed.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Unicode lower case, for the case-insensitive uniqueness of asset paths.
std::string unicode_lower(std::string_view text) {
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // lower to a dotless i and change which paths collide.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The SHA-256 of a file that must not be a symbolic link, with the token checked between chunks.
Result<std::string> hash_regular_file(const stdfs::path& p, const CancellationToken& cancel) {
  TZ_TRY(fd, fs::open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  TZ_TRY(digest, crypto::sha256_fd(fd.get(), &cancel));
  return crypto::hex(digest);
}

// Regular file of the given size, not followed through a link.
Result<bool> regular_with_size(const stdfs::path& p, uint64_t size) {
  // A missing file is an errno failure, not false; false means another file type or another size.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

// Errors are dropped so that a staging folder that cannot be removed does not hide the result the
// caller is about to report.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Copies one input into the staging folder, hashing and counting in the same pass.
Result<SnapshotAsset> copy_and_hash(const SnapshotAssetInput& input, const stdfs::path& staging,
                                    const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(relative, portable_relative_path(input.relative_path));
  const stdfs::path destination = staging / relative;
  TZ_CHECK(fs::make_dirs(destination.parent_path()));
  TZ_TRY(in, fs::open(input.source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // O_EXCL makes an existing destination an error, so one asset cannot overwrite another even
  // where the file system treats two names as equal.
  TZ_TRY(out, fs::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  std::unique_ptr<char[]> buf(new char[kCopyChunk]());
  crypto::Sha256 h;
  uint64_t copied = 0;
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(in.get(), buf.get(), kCopyChunk);
    if (n < 0) {
      // An interrupted read is repeated through the top of the loop, which also looks at the token
      // again.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    const std::string_view chunk(buf.get(), static_cast<size_t>(n));
    TZ_CHECK(fs::write_all(out.get(), chunk));
    // The digest covers the very bytes written, so it describes the copy even if the source
    // changes meanwhile.
    h.update(chunk);
    // Saturates instead of wrapping around.
    copied = chunk.size() > UINT64_MAX - copied ? UINT64_MAX : copied + chunk.size();
  }
  // The data must be on disk before the folder is renamed into place, otherwise a crash could
  // leave a published manifest that describes incomplete files.
  TZ_CHECK(fs::fsync_fd(out.get()));
  return SnapshotAsset{input.role, std::move(relative), h.finish_hex(), copied};
}

// Fills the staging folder and returns the manifest it wrote there. On failure it leaves partial
// files behind; build_observed removes them.
Result<ReshootSnapshotV3> build_in(ReshootSnapshotBuilder& b, const stdfs::path& staging,
                                   const SnapshotProgress& progress,
                                   const CancellationToken& cancel) {
  if (!b.model_folder) return fail_message("Reshoot snapshot is missing a COLMAP model");
  // Works on a copy, so the entries derived from the model, database and PLY are not added to the
  // builder itself.
  std::vector<SnapshotAssetInput> inputs = b.inputs;
  TZ_TRY(model_files, reusable_model_files(*b.model_folder));
  for (const stdfs::path& f : model_files) {
    if (!f.has_filename()) return fail(Error::unsupported_path(f));
    // Model files lose their source folder and land side by side in colmap/sparse, the place where
    // this function and verify_snapshot_observed read the model back.
    inputs.push_back(
        {f, stdfs::path("colmap") / "sparse" / f.filename(), SnapshotAssetRole::SparseModel});
  }
  if (b.database_file)
    inputs.push_back({*b.database_file, "colmap/database.db", SnapshotAssetRole::ColmapDatabase});
  if (b.source_ply_file)
    inputs.push_back(
        {*b.source_ply_file, "training/init-source.ply", SnapshotAssetRole::SourcePly});
  // All inputs are checked before the first byte is copied. This also catches an added asset that
  // claims one of the fixed destinations above.
  TZ_CHECK(validate_inputs(inputs));

  std::vector<SnapshotAsset> assets;
  assets.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    TZ_TRY(asset, copy_and_hash(inputs[i], staging, cancel));
    assets.push_back(std::move(asset));
    if (progress) progress(i + 1, inputs.size());
  }
  // Both identities hash the assets in this order, by role and then path. Without the sort, the
  // same files added in another order would give another identity.
  std::stable_sort(assets.begin(), assets.end(),
                   [](const SnapshotAsset& x, const SnapshotAsset& y) {
                     if (x.role != y.role) return x.role < y.role;
                     return x.relative_path < y.relative_path;
                   });

  ReshootSnapshotV3 s;
  // Read from the copies rather than the sources, so the lists in the manifest describe the files
  // that were hashed.
  TZ_TRY(details, snapshot_model_details(staging / "colmap" / "sparse"));
  s.cameras = std::move(details.cameras);
  s.registered_images = std::move(details.registered_images);
  s.has_erp = details.has_erp;
  auto ply = std::find_if(assets.begin(), assets.end(), [](const SnapshotAsset& a) {
    return a.role == SnapshotAssetRole::SourcePly;
  });
  // The PLY is optional. If several assets carry the role, the sort makes the one with the
  // smallest path the described one.
  if (ply != assets.end()) {
    TZ_TRY(info, splat::inspect_gaussian_ply(staging / ply->relative_path));
    TZ_TRY(degree, gaussian_sh_degree(staging / ply->relative_path));
    s.source_ply =
        SnapshotPly{ply->relative_path, ply->sha256, ply->file_size, info.splat_count, degree};
  }
  // Must come before assets is moved into the result further down.
  s.content_identity =
      snapshot_content_identity(assets, s.cameras, s.registered_images, s.source_ply);
  // A given id must not be blank. Without one, the id follows from the model files alone, so two
  // snapshots of the same model share a frame even when their other assets differ.
  if (b.frame_id) {
    if (utf8::trim(*b.frame_id).empty())
      return fail_message("Reshoot snapshot coordinate frame id is empty");
    s.coordinate_frame_id = *b.frame_id;
  } else {
    s.coordinate_frame_id = coordinate_frame_identity(assets);
  }
  s.assets = std::move(assets);
  s.version = kSnapshotVersion;
  s.snapshot_id = crypto::uuid_v4();
  s.source_project_id = b.source_project;
  s.created_at =
      std::chrono::time_point_cast<timefmt::SystemTime::duration>(std::chrono::system_clock::now());
  // Written last, once everything it describes is in place. The manifest itself is not listed
  // among the assets.
  TZ_CHECK(fs::atomic_write_json(staging / kSnapshotManifestName, s.to_json()));
  return s;
}

}  // namespace

// The role must be a declared enumerator; the table is indexed without a range test.
std::string_view to_json_string(SnapshotAssetRole r) {
  return kRoleNames[static_cast<size_t>(r)];
}

Result<SnapshotAssetRole> snapshot_asset_role_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"image", "mask", "colmapDatabase", "sparseModel", "sourcePly",
                                     "gps", "transform", "other"}));
  return static_cast<SnapshotAssetRole>(i);
}

TZ_JSON_RECORD(SnapshotAsset, kAsset)
TZ_JSON_RECORD(SnapshotCamera, kCamera)
TZ_JSON_RECORD(SnapshotRegisteredImage, kRegisteredImage)
TZ_JSON_RECORD(SnapshotPly, kPly)
TZ_JSON_RECORD(ReshootSnapshotV3, kSnapshot)

std::vector<std::string> snapshot_image_names(const ReshootSnapshotV3& s) {
  // The set removes duplicates and gives the names in bytewise order.
  std::set<std::string> names;
  // Seven is the length of "frames/", so "frames/left/a.jpg" gives "left/a.jpg".
  for (const SnapshotAsset& a : s.assets)
    if (a.relative_path.starts_with("frames/")) names.insert(a.relative_path.substr(7));
  return {names.begin(), names.end()};
}

// Gives the one spelling under which a path is stored: "a//b/./c/" becomes "a/b/c". Absolute
// paths, "..", a leading "." and an empty result are refused.
Result<std::string> portable_relative_path(const stdfs::path& p) {
  std::string out;
  bool first = true;
  for (const stdfs::path& part : p) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // the element after a trailing separator
    if (name == "/" || name == ".." || (name == "." && first))
      return fail(Error::unsupported_path(p));
    if (name == ".") continue;
    if (!out.empty()) out += '/';
    // Invalid UTF-8 is replaced, so two different byte names can turn into the same text;
    // validate_inputs then reports them as duplicates.
    out += utf8::valid(name) ? name : utf8::lossy(name);
    first = false;
  }
  // The explicit length 5 is needed because the set begins with a zero byte; built from the
  // literal alone, the view would be empty and nothing would be refused.
  if (out.empty() || out.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string::npos)
    return fail(Error::unsupported_path(p));
  return out;
}

// Appends, and so does mask. The setters for the model, database, PLY and ids replace the value of
// an earlier call.
ReshootSnapshotBuilder& ReshootSnapshotBuilder::asset(SnapshotAssetInput input) {
  inputs.push_back(std::move(input));
  return *this;
}
// The name is joined below masks/ unchecked; the portability test follows in validate_inputs.
ReshootSnapshotBuilder& ReshootSnapshotBuilder::mask(stdfs::path source, std::string_view name) {
  inputs.push_back({std::move(source), stdfs::path("masks") / stdfs::path(std::string(name)),
                    SnapshotAssetRole::Mask});
  return *this;
}
ReshootSnapshotBuilder& ReshootSnapshotBuilder::model(stdfs::path folder) {
  model_folder = std::move(folder);
  return *this;
}
ReshootSnapshotBuilder& ReshootSnapshotBuilder::database(stdfs::path file) {
  database_file = std::move(file);
  return *this;
}
ReshootSnapshotBuilder& ReshootSnapshotBuilder::source_ply(stdfs::path file) {
  source_ply_file = std::move(file);
  return *this;
}
ReshootSnapshotBuilder& ReshootSnapshotBuilder::coordinate_frame_id(std::string id) {
  frame_id = std::move(id);
  return *this;
}
ReshootSnapshotBuilder& ReshootSnapshotBuilder::source_project_id(std::string id) {
  source_project = std::move(id);
  return *this;
}

// Returns either the manifest just built or, when an equal snapshot already stands at the target,
// the one found there with its own snapshot id and creation time.
Result<ReshootSnapshotV3> build_observed(ReshootSnapshotBuilder builder, const stdfs::path& target,
                                         const SnapshotProgress& progress,
                                         const CancellationToken& cancel) {
  const stdfs::path parent = target.parent_path();
  // The staging folder needs a parent to stand in, so a bare name such as "snap" is refused as
  // well as the root.
  if (target.empty() || parent.empty() || target == target.root_path())
    return fail_message("Reshoot snapshot path has no parent directory");
  TZ_CHECK(fs::make_dirs(parent));
  // Placed beside the target because a rename works only within one file system. The random part
  // keeps concurrent builds apart.
  const stdfs::path staging = parent / (".reshoot-snapshot-" + crypto::uuid_v4() + ".staging");
  TZ_CHECK(fs::make_dir_exclusive(staging));
  auto built = build_in(builder, staging, progress, cancel);
  if (!built) {
    remove_quietly(staging);
    return fail(std::move(built).error());
  }

  // Published with one rename that never replaces a folder already there, so two builds racing
  // for one target end with one snapshot, which the other then compares with its own.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    // If this step fails, the snapshot is already published. A repeated build with the same
    // content finds it and tries the step again in the comparison branch below.
    TZ_CHECK(make_snapshot_read_only(target));
    return built;
  }
  // A failed rename, or a snapshot already there that cannot be loaded, leaves the staging
  // folder as it is: the build is complete there, and what stands at the target is not known.
  const int err = errno;
  if (err != EEXIST && err != ENOTEMPTY) return fail_errno(err);
  auto existing = load_snapshot(target);
  if (!existing) return existing;
  // The existing snapshot stays whether or not it matches, so the staging copy is no longer
  // needed.
  remove_quietly(staging);
  // The snapshot id and creation time are left out of the comparison because they differ between
  // two builds of the same content.
  if (existing->content_identity != built->content_identity ||
      existing->coordinate_frame_id != built->coordinate_frame_id ||
      existing->source_project_id != built->source_project_id)
    return fail_message("Reshoot snapshot already exists with different source content");
  TZ_CHECK(make_snapshot_read_only(target));
  return existing;
}

namespace {

// Walks the tree with an explicit stack. Folders keep their mode; links and special files make the
// walk fail, and files handled before that stay read-only.
Status clear_write_bits(const stdfs::path& folder) {
  std::vector<stdfs::path> stack{folder};
  while (!stack.empty()) {
    const stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return fail_errno(ec.value());
    for (; it != end; it.increment(ec)) {
      const stdfs::path p = it->path();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(p);
      } else if (S_ISREG(st.st_mode)) {
        // Changed through a descriptor opened without following links, so a file swapped for a
        // link after the check is never what gets changed.
        TZ_TRY(fd, fs::open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) return fail_errno(errno);
        if (!S_ISREG(now.st_mode))
          return fail_message("Reshoot snapshot contains an unsupported filesystem entry");
        // Removes the three write bits and keeps the rest, including execute and set-id bits: 0644
        // becomes 0444 and 0755 becomes 0555.
        if (::fchmod(fd.get(), now.st_mode & 07555) != 0) return fail_errno(errno);
      } else {
        return fail_message("Reshoot snapshot contains an unsupported filesystem entry");
      }
    }
    // A failed increment also turns the iterator into the end iterator, so the loop stops as if
    // finished. Without this test a partly walked folder would count as done.
    if (ec) return fail_errno(ec.value());
  }
  return {};
}

}  // namespace

Status make_snapshot_read_only(const stdfs::path& folder) {
  // The walk is one blocking job; one that ends without an answer is an I/O error.
  return presets::await_blocking(
      kSnapshotReadOnlyJob, [&folder] { return clear_write_bits(folder); },
      [](const std::string&) -> Status {
        return fail(Error::io(IoError::custom("background task failed")));
      });
}

// Reads the manifest and checks it against itself; no asset is opened, so missing or altered files
// go unnoticed until verification.
Result<ReshootSnapshotV3> load_snapshot(const stdfs::path& folder) {
  TZ_TRY(text, fs::read_file_nofollow(folder / kSnapshotManifestName, kManifestLimit));
  TZ_TRY(s, json::from_text<ReshootSnapshotV3>(text));
  if (s.version != kSnapshotVersion || s.assets.empty() ||
      utf8::trim(s.coordinate_frame_id).empty() || s.content_identity.size() != 64)
    return fail_message("Reshoot snapshot manifest is invalid or unsupported");
  std::set<std::string> seen;
  for (const SnapshotAsset& a : s.assets) {
    TZ_TRY(portable, portable_relative_path(stdfs::path(a.relative_path)));
    // The stored path must already be in portable form: "a/./b" is refused because its portable
    // form is "a/b". Paths that differ only in letter case count as duplicates.
    if (portable != a.relative_path || !is_hex64(a.sha256) ||
        !seen.insert(unicode_lower(portable)).second)
      return fail_message("Reshoot snapshot manifest contains an invalid asset");
  }
  // The PLY is described twice, here and in the asset list, and both entries must agree on path,
  // digest and size.
  if (s.source_ply) {
    auto match = std::find_if(s.assets.begin(), s.assets.end(), [&](const SnapshotAsset& a) {
      return a.role == SnapshotAssetRole::SourcePly &&
             a.relative_path == s.source_ply->relative_path;
    });
    if (match == s.assets.end() || match->sha256 != s.source_ply->sha256 ||
        match->file_size != s.source_ply->file_size)
      return fail_message("Reshoot snapshot source PLY identity is inconsistent");
  }
  return s;
}

// Recomputes the identity from the manifest's own lists and compares it with both the stored value
// and the one the caller holds. This shows an edited or exchanged manifest without the cost of
// hashing assets.
Result<ReshootSnapshotV3> load_bound_snapshot_metadata(const stdfs::path& folder,
                                                       std::string_view expected_identity) {
  TZ_TRY(s, load_snapshot(folder));
  const std::string identity =
      snapshot_content_identity(s.assets, s.cameras, s.registered_images, s.source_ply);
  if (identity != s.content_identity || identity != expected_identity)
    return fail_message("Reshoot snapshot content identity does not match its manifest");
  return s;
}

Result<ReshootSnapshotV3> verify_snapshot(const stdfs::path& folder) {
  CancellationToken never;
  return verify_snapshot_observed(folder, never);
}

// The assets are hashed first, so the model and the PLY are parsed afterwards from bytes that
// matched the manifest. The token is checked before each asset and during hashing.
Result<ReshootSnapshotV3> verify_snapshot_observed(const stdfs::path& folder,
                                                   const CancellationToken& cancel,
                                                   const SnapshotProgress& observer) {
  TZ_TRY(s, load_snapshot(folder));
  const uint64_t total = s.assets.size();
  for (uint64_t i = 0; i < total; ++i) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const SnapshotAsset& a = s.assets[i];
    const stdfs::path p = folder / a.relative_path;
    // Type and size come first because they are cheap and spare the hashing of a file whose length
    // already differs.
    TZ_TRY(unchanged, regular_with_size(p, a.file_size));
    if (!unchanged) return fail_message("Reshoot snapshot asset is missing or changed");
    TZ_TRY(digest, hash_regular_file(p, cancel));
    if (digest != a.sha256) return fail_message("Reshoot snapshot asset content has changed");
    if (observer) observer(i + 1, total);
  }
  if (snapshot_content_identity(s.assets, s.cameras, s.registered_images, s.source_ply) !=
      s.content_identity)
    return fail_message("Reshoot snapshot content identity does not match its manifest");
  // The content identity covers the manifest's camera and image lists but not whether they follow
  // from the model files, so the model is read again and compared.
  TZ_TRY(details, snapshot_model_details(folder / "colmap" / "sparse"));
  if (details.cameras != s.cameras || details.registered_images != s.registered_images ||
      details.has_erp != s.has_erp)
    return fail_message("Reshoot snapshot COLMAP model does not match its manifest");
  if (s.source_ply) {
    TZ_TRY(info, splat::inspect_gaussian_ply(folder / s.source_ply->relative_path));
    if (info.file_size != s.source_ply->file_size || info.splat_count != s.source_ply->splat_count)
      return fail_message("Reshoot snapshot source PLY no longer matches its manifest");
  }
  return s;
}

// Destinations are compared in lower case, so "masks/A.png" and "Masks/a.png" collide even on a
// case-sensitive file system. Sources must be regular files themselves; a link to one is refused.
Status validate_inputs(const std::vector<SnapshotAssetInput>& inputs) {
  std::set<std::string> seen;
  for (const SnapshotAssetInput& in : inputs) {
    TZ_TRY(portable, portable_relative_path(in.relative_path));
    if (!seen.insert(unicode_lower(portable)).second)
      return fail_message("Reshoot snapshot contains duplicate destination paths");
    struct stat st {};
    if (::lstat(in.source.c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(in.source));
  }
  return {};
}

// The lists keep the order of the model reader. That order enters the content identity and the
// comparison during verification.
Result<SnapshotModelDetails> snapshot_model_details(const stdfs::path& model_folder) {
  SnapshotModelDetails d;
  TZ_TRY(cameras, read_cameras(model_folder));
  for (ColmapCamera& c : cameras) {
    // A single camera with this model id sets the flag for the whole snapshot.
    if (c.model_id == 17) d.has_erp = true;
    d.cameras.push_back(
        {c.id, c.model_id, std::move(c.model), c.width, c.height, std::move(c.params)});
  }
  TZ_TRY(images, read_registered_images(model_folder));
  for (RegisteredImage& i : images)
    d.registered_images.push_back({i.id, i.camera_id, std::move(i.name)});
  return d;
}

// Infers the degree from the f_rest_ properties in the header. A readable header with an unknown
// layout gives an empty optional, while an unreadable or oversized one is an error.
Result<std::optional<uint8_t>> gaussian_sh_degree(const stdfs::path& ply) {
  TZ_TRY(fd, fs::open(ply, O_RDONLY | O_CLOEXEC));
  char buf[8192];
  // The unread bytes are those from pos up to have. They carry over from one line to the next,
  // since one read usually holds several lines.
  size_t have = 0, pos = 0;
  uint64_t total = 0;
  std::string line;
  std::set<uint64_t> indices;
  for (;;) {
    // One line up to and including its line feed (or the end of the file).
    line.clear();
    bool ended = false, eof = false;
    while (!ended) {
      if (pos == have) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        if (n == 0) {
          eof = true;
          break;
        }
        have = static_cast<size_t>(n);
        pos = 0;
      }
      const char* start = buf + pos;
      const void* nl = std::memchr(start, '\n', have - pos);
      const size_t take =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : have - pos;
      line.append(start, take);
      pos += take;
      ended = nl != nullptr;
      // Tested while the line is still growing, so a binary file without line feeds cannot fill
      // memory.
      if (total + line.size() > kPlyHeaderLimit) return fail_message("PLY header is too large");
    }
    if (line.empty() && eof) return fail_message("PLY is missing end_header");
    total += line.size();
    if (!utf8::valid(line)) return invalid_data("stream did not contain valid UTF-8");
    const std::string_view t = utf8::trim(line);
    if (t == "end_header") break;
    if (t.starts_with("property ")) {
      // The property name is the last word: "property float f_rest_12" gives index 12. A suffix
      // that is not a number, or overflows, is ignored rather than reported.
      const size_t last = t.find_last_of(" \t");
      std::string_view word = t.substr(last + 1);
      if (word.starts_with("f_rest_")) {
        std::string_view digits = word.substr(7);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        uint64_t v = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
            ok = false;
            break;
          }
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok) indices.insert(v);
      }
    }
    // Comes after the end_header test, so a file that ends right after that word, without a line
    // feed, is still accepted.
    if (eof) return fail_message("PLY is missing end_header");
  }
  if (indices.empty()) return std::optional<uint8_t>(0);
  const uint64_t k = indices.size();
  // The indices are distinct, so a largest value of k - 1 proves that they run from 0 without a
  // gap. For 0, 1 and 3, k is 3 but the largest is 3, and the degree stays unknown.
  if (*indices.rbegin() != k - 1) return std::optional<uint8_t>();
  // Three colour channels times the coefficients above the constant term, 3 * ((d + 1)² - 1),
  // gives 9, 24 and 45 for degrees 1 to 3.
  if (k == 9) return std::optional<uint8_t>(1);
  if (k == 24) return std::optional<uint8_t>(2);
  if (k == 45) return std::optional<uint8_t>(3);
  return std::optional<uint8_t>();
}

// Depends on the order of assets, so callers must pass the sorted list. Path and digest of the
// sparse model files count; images, masks and the PLY do not affect the frame.
std::string coordinate_frame_identity(const std::vector<SnapshotAsset>& assets) {
  crypto::Sha256 h;
  h.update(kFrameTag);
  for (const SnapshotAsset& a : assets) {
    if (a.role != SnapshotAssetRole::SparseModel) continue;
    h.update(a.relative_path);
    h.update(a.sha256);
  }
  return "colmap-sha256:" + h.finish_hex();
}

// Hashes the JSON text of a four-element array, so a manifest read back must encode to the same
// text. The snapshot id, creation time, source project and coordinate frame id are not covered,
// which lets separate builds of the same content agree.
std::string snapshot_content_identity(const std::vector<SnapshotAsset>& assets,
                                      const std::vector<SnapshotCamera>& cameras,
                                      const std::vector<SnapshotRegisteredImage>& images,
                                      const std::optional<SnapshotPly>& source_ply) {
  json::Value doc = json::Value::array();
  doc.items().push_back(json::encode(assets));
  doc.items().push_back(json::encode(cameras));
  doc.items().push_back(json::encode(images));
  doc.items().push_back(json::encode(source_ply));
  return crypto::sha256_hex(doc.dump());
}

}  // namespace tz::sfm
