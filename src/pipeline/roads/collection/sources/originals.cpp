/*
 * Takes the members of an image material into a folder of the run and finds such a copy again
 * later. take_images fills the folder and works out the identity from the opened files;
 * taken_original goes the other way, from a prepared name to the source's position, its folder and
 * the k-th copy.
 */
#include "pipeline/roads/collection/sources/originals.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline::collection {

stdfs::path taken_folder(const stdfs::path& work) {
  return work / "originals";
}

std::optional<stdfs::path> taken_original(const project::ProjectPaths& paths,
                                          const std::vector<std::string>& names, size_t k,
                                          const stdfs::path& member) {
  // "b" + 32 hex digits + "_s" + four digits + "_": the source's position.
  if (names.empty()) return std::nullopt;
  const std::string& first = names.front();
  // The offsets follow from the form above: 1 + 32 puts "_s" at 33, the digits at 35 to 38 and the
  // last "_" at 39. A name with "_s0012_" there leads to work/inputs/0012/originals.
  if (first.size() < 40 || first[0] != 'b' || first.compare(33, 2, "_s") != 0 || first[39] != '_')
    return std::nullopt;
  const std::string digits = first.substr(35, 4);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const stdfs::path file = taken_folder(paths.work / "inputs" / digits) / media::taken_input_name(k, member);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in the copy's place is not accepted as the
  // copy.
  if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec))) return std::nullopt;
  return file;
}

Result<TakenImages> take_images(const fs::InputOpen& open, const InputSource& source,
                                const std::vector<stdfs::path>& members, const stdfs::path& folder,
                                const CancellationToken& cancel) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  stdfs::create_directories(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  // Run as one inner function so that a failure at either step reaches the single clean-up below.
  auto result = [&]() -> Result<TakenImages> {
    TakenImages taken;
    TZ_TRY(files, media::take_inputs(open, members, folder, &cancel));
    std::vector<InputSource::OpenedMember> opened;
    for (auto& f : files) {
      opened.push_back({f.canonical, f.identity});
      taken.files.push_back(std::move(f.copy));
    }
    TZ_TRY(identity, source.identity_of(opened));
    taken.identity = std::move(identity);
    return taken;
  }();
  // Nothing of a file that could not be taken stays behind.
  if (!result) stdfs::remove_all(folder, ec);
  return result;
}

}  // namespace tz::pipeline::collection
