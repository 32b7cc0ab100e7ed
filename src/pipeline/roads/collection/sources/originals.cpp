#include "pipeline/roads/collection/sources/originals.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline::collection {

namespace {

// "INVALID_PATH: reason" and the like: the code and reason of a refusal, without the path the
// opener may have put before them; any other failure is the input that cannot be read.
// A failure to write this run's own copy keeps its text: it names only the project's folder.
std::string reason_of(const Error& e, bool opening) {
  const std::string text = e.display();
  for (std::string_view code : {"PATH_NOT_AUTHORIZED", "INVALID_PATH", "INPUT_CHANGED"}) {
    const auto at = text.find(code);
    if (at != std::string::npos) return text.substr(at);
  }
  return opening ? fmt::format("INVALID_PATH: {}", fs::kInputMissingMessage) : text;
}

// The extension as the member has it, when it is text ("." and up to a few letters).
std::string extension_of(const stdfs::path& member) {
  const std::string e = member.extension().string();
  return utf8::valid(e) && e.size() <= 8 ? e : std::string(".img");
}

}  // namespace

stdfs::path taken_folder(const stdfs::path& work) {
  return work / "originals";
}

stdfs::path taken_name(size_t k, const stdfs::path& member) {
  return fmt::format("{:06}{}", k + 1, extension_of(member));
}

std::optional<stdfs::path> taken_original(const project::ProjectPaths& paths,
                                          const std::vector<std::string>& names, size_t k,
                                          const stdfs::path& member) {
  // "b" + 32 hex digits + "_s" + four digits + "_": the source's position.
  if (names.empty()) return std::nullopt;
  const std::string& first = names.front();
  if (first.size() < 40 || first[0] != 'b' || first.compare(33, 2, "_s") != 0 || first[39] != '_')
    return std::nullopt;
  const std::string digits = first.substr(35, 4);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const stdfs::path file = taken_folder(paths.work / "inputs" / digits) / taken_name(k, member);
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec))) return std::nullopt;
  return file;
}

Error input_refusal(const Error& e, size_t k, size_t n, bool opening) {
  if (e.is_cancelled()) return e;
  return Error::message(
      fmt::format("{}（第 {} 张图片，共 {} 张）", reason_of(e, opening), k + 1, n));
}

Result<TakenImages> take_images(const InputOpener& open, const InputSource& source,
                                const std::vector<stdfs::path>& members, const stdfs::path& folder,
                                const CancellationToken& cancel) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  stdfs::create_directories(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  auto result = [&]() -> Result<TakenImages> {
    TakenImages taken;
    std::vector<InputSource::OpenedMember> opened;
    for (size_t k = 0; k < members.size(); ++k) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      auto file = open(members[k]);
      if (!file) return fail(input_refusal(file.error(), k, members.size(), true));
      const stdfs::path copy = folder / taken_name(k, members[k]);
      if (auto made = media::take_opened_input(*file, copy); !made)
        return fail(input_refusal(made.error(), k, members.size(), false));
      opened.push_back({file->canonical(), file->identity()});
      taken.files.push_back(copy);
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
