/*
 * Computes one SHA-256 digest that changes when the reusable material of a source changes. Small
 * project records are hashed by content, while models, the database and named images are
 * represented by length and modification time. Depending on the state, image folders are covered
 * either by a folder identity or image by image. The sequence in which data is fed is part of the
 * result, so reordering steps would make previously computed identities differ for unchanged
 * files.
 */
#include "pipeline/reshoot/source/identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "media/panorama/identity.h"
#include "project/store/roots.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_source {

namespace stdfs = std::filesystem;

Error changed() {
  return Error::message("素材文件已发生变化，请重新分析后再生成");
}

Error invalid(std::string_view message) {
  return Error::message(std::string(message));
}

namespace {

// The metadata of a file, links followed.
Result<struct stat> stat_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(Error::io_errno(errno));
  return st;
}

// Length (u64 LE) and modification time (nanoseconds since the epoch, u128 LE).
Status feed_length_and_time(crypto::Sha256& h, const struct stat& st) {
  // A time before 1970 cannot be represented in the unsigned value below, so it is reported as
  // changed material.
  if (st.st_mtim.tv_sec < 0) return fail(changed());
  h.update_u64_le(static_cast<uint64_t>(st.st_size));
  __extension__ typedef unsigned __int128 u128;
  // Widening before the multiplication keeps it from overflowing. One second and 5 nanoseconds
  // give 1000000005, fed as that low word followed by a zero high word.
  u128 ns =
      static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  h.update_u64_le(static_cast<uint64_t>(ns));
  h.update_u64_le(static_cast<uint64_t>(ns >> 64));
  return {};
}

Status feed_stamped(crypto::Sha256& h, std::string_view label, const stdfs::path& file) {
  // The file is examined before the label is fed, so a missing file returns its I/O error with the
  // hash untouched.
  auto st = stat_of(file);
  if (!st) return fail(st.error());
  h.update(label);
  return feed_length_and_time(h, *st);
}

Status feed_record(crypto::Sha256& h, const stdfs::path& file) {
  // Content is hashed here rather than a stamp, so rewriting a record with identical bytes leaves
  // the identity the same.
  auto bytes = fs::read_file(file);
  if (!bytes) return fail(bytes.error());
  h.update(*bytes);
  return {};
}

Status feed_folder_identity(crypto::Sha256& h, const stdfs::path& folder) {
  auto id = media::panorama::source_identity(folder);
  if (!id) return fail(id.error());
  h.update(*id);
  return {};
}

// One pass over the named images of `folder`, each followed by the stamp of its mask.
Status feed_named_images(crypto::Sha256& h, const std::vector<std::string>& names,
                         const stdfs::path& folder, const stdfs::path& masks) {
  for (const std::string& name : names) {
    auto image = sfm::image_path(folder, name);
    if (!image) return fail(image.error());
    if (auto s = feed_stamped(h, name, *image); !s) return s;
    stdfs::path mask = masks / (name + ".png");
    std::error_code ec;
    // A missing mask contributes nothing and is not an error, yet creating or deleting one still
    // changes the digest.
    if (stdfs::is_regular_file(mask, ec)) {
      if (auto s = feed_stamped(h, {}, mask); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<std::string> source_identity(const SourceAssets& a) {
  crypto::Sha256 h;
  if (auto s = feed_record(h, a.project_dir / "project.json"); !s) return fail(s.error());
  if (!a.state) {
    // An imported project has no state record, so a fixed marker takes its place in the digest.
    h.update("external-colmap-source-v1");
  } else if (auto s = feed_record(h, a.project_dir / "state.json"); !s) {
    return fail(s.error());
  }
  // The marker and the content identity are fed together, and the flag without an identity is an
  // error rather than a weaker digest.
  if (a.legacy_shared_frames) {
    h.update("legacy-shared-frames");
    if (!a.legacy_content_identity) return fail(invalid("Missing legacy COLMAP content identity"));
    h.update(a.legacy_content_identity->data(), a.legacy_content_identity->size());
  }

  auto files = sfm::reusable_model_files(a.model_dir);
  if (!files) return fail(files.error());
  files->push_back(a.database);
  // If no published model path is found, "final.ply" is assumed. The loop below stamps it like the
  // others, so its absence fails the whole computation.
  files->push_back(project::project_model_path(a.project_dir, a.metadata.imported)
                       .value_or(a.project_dir / "final.ply"));
  for (const stdfs::path& file : *files) {
    if (auto s = feed_stamped(h, utf8::lossy(file.native()), file); !s) return fail(s.error());
  }

  // A project with state but no input checkpoint uses its whole image folders, just as its image
  // list comes from a folder listing. Imported projects and those with inputs use the listed names
  // instead.
  if (a.state && !a.state->inputs) {
    if (auto s = feed_folder_identity(h, a.frames_dir); !s) return fail(s.error());
    if (auto s = feed_folder_identity(h, a.colmap_frames_dir); !s) return fail(s.error());
  } else {
    // Sorting and removing duplicates makes the digest independent of list order: {"b", "a", "a"}
    // is hashed as {"a", "b"}. The caller's list stays as it was, because this is a copy.
    std::vector<std::string> names = a.names;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const stdfs::path* folder : {&a.frames_dir, &a.colmap_frames_dir}) {
      if (auto s = feed_named_images(h, names, *folder, a.masks_dir); !s) return fail(s.error());
    }
  }

  // The error-code overload turns a missing masks folder into false instead of an exception, which
  // suits a folder that need not exist.
  std::error_code ec;
  if (stdfs::is_directory(a.masks_dir, ec)) {
    if (auto s = feed_folder_identity(h, a.masks_dir); !s) return fail(s.error());
  }
  return h.finish_hex();
}

}  // namespace tz::pipeline::reshoot_source
