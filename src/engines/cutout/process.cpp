/*
 * Runs a cut-out from model to finished PNG files and reports its course as events. run_cutout
 * obtains the model file, then loads it and calls process_folder inside one blocking job;
 * process_folder hands the photos that still lack an output to cut_one, one after another. The
 * output folder itself is the record of progress: a regular file under an output name counts as
 * finished work, which holds because cut_one renames a file to that name after it is fully
 * written.
 */
#include "engines/cutout/process.h"

#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/files/fs.h"
#include "core/threads/job.h"
#include "engines/cutout/masks/mask_ops.h"

namespace tz::engines::cutout {

namespace stdfs = std::filesystem;

std::string output_name(const std::string& photo_name) {
  return photo_name + ".png";
}

namespace {

// A NUL is refused because system calls take the path as a C string and would stop there, so the
// file opened would differ from the name checked.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// lstat does not follow links, so a symbolic link at an output name does not count as a finished
// output; the photo is cut again and the rename replaces the link itself.
bool regular_file_at(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status cut_one(Remover& remover, const stdfs::path& photo, const stdfs::path& out) {
  TZ_TRY(img, open_oriented(photo));
  TZ_TRY(mask, remover.predict(img));
  // The mask comes back in the model's square size, so it is stretched to the photo's dimensions,
  // undoing the squeeze done in predict. Growing follows the resize so that the radius is applied
  // at the photo's scale.
  if (mask.width != img.width || mask.height != img.height)
    mask = resize_triangle(mask, img.width, img.height);
  image::Image rgba = cut_out(img, grow(mask, kMaskGrowRadius));
  stdfs::path tmp = out;
  tmp += ".tmp";
  // Whatever sits at the temporary name is unlinked first, never written through.
  TZ_TRY(fd, image::create_replacing(tmp, 0644));
  // The encoder's error type carries just a generic "write failed", so the original error is kept
  // here and is returned in preference to the encoder's own.
  std::optional<Error> write_error;
  auto encoded = image::encode_png(rgba, [&](std::string_view bytes) -> image::ImageStatus {
    if (auto w = fs::write_all(fd.get(), bytes); !w) {
      write_error = w.error();
      return std::unexpected(image::ImageError{image::ImageError::Kind::Io, "write failed", {}});
    }
    return {};
  });
  if (write_error) return fail(*write_error);
  if (!encoded) return std::unexpected(image::to_error(encoded.error()));
  // Data is flushed before the rename; in the other order a crash could leave an incomplete file
  // under the final name, and a later run would skip it.
  TZ_CHECK(fs::fsync_fd(fd.get()));
  if (::rename(tmp.c_str(), out.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace

Result<stdfs::path> process_folder(Remover& remover, const stdfs::path& photos_folder,
                                   const std::vector<std::string>& photos,
                                   const stdfs::path& output_folder, const CancellationToken& token,
                                   const PhotoProgress& progress) {
  std::error_code ec;
  stdfs::create_directories(output_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  if (photos.empty()) return fail_message("This capture has no JPG or PNG photos.");
  const uint64_t n = photos.size();
  for (uint64_t i = 0; i < n; ++i) {
    // Cancellation is looked at between photos, so a photo already begun is finished first.
    if (token.cancelled()) return fail(Error::cancelled());
    const std::string& name = photos[i];
    // Names come from the capture's records; one that would leave the folder is refused.
    if (!plain_name(name)) return fail_message("a photo name is not a plain file name");
    const stdfs::path out = output_folder / output_name(name);
    if (!regular_file_at(out)) TZ_CHECK(cut_one(remover, photos_folder / name, out));
    // Skipped photos count too: resuming 10 photos with the first 4 done reports 1 to 4 of 10
    // before any new work.
    if (progress) progress(i + 1, n);
  }
  return output_folder;
}

std::string to_json(const CutoutProgress& p) {
  nlohmann::ordered_json j;
  j["sessionId"] = p.session_id;
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["message"] = p.message ? nlohmann::ordered_json(*p.message) : nlohmann::ordered_json();
  // By default dump throws on invalid UTF-8, which a message holding a file name may contain; the
  // replace handler substitutes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> run_cutout(const CutoutRequest& r, const CancellationToken& token,
                                      const std::function<void(const CutoutProgress&)>& send) {
  auto event = [&](std::string phase, uint64_t done, uint64_t total,
                   std::optional<std::string> message = std::nullopt) {
    if (send) send(CutoutProgress{r.session_id, std::move(phase), done, total, std::move(message)});
  };
  // The steps run in a lambda called on the spot, so an early return from any of them lands in
  // outcome and the closing event is chosen in one place below.
  auto outcome = [&]() -> Result<stdfs::path> {
    TZ_TRY(model,
           ensure_model(
               r.models_folder, r.lock, token,
               [&](uint64_t done, uint64_t) { event("download", done, r.lock.size); }, r.download));
    // Loading the model and the photos are one job on the blocking pool; a job that ends
    // without an answer fails the run with the failure's text.
    return pool::await_job(
        kCutoutPhotosJob,
        [&]() -> Result<stdfs::path> {
          // Loading comes before open_output, so a model that fails to load leaves that callback
          // uncalled.
          TZ_TRY(remover, Remover::load(model, r.lock));
          stdfs::path output = r.output_folder;
          if (r.open_output) {
            TZ_TRY(opened, r.open_output());
            output = std::move(opened);
          }
          return process_folder(
              remover, r.photos_folder, r.photos, output, token,
              [&](uint64_t done, uint64_t total) { event("photos", done, total); });
        },
        [](const std::string& why) -> Result<stdfs::path> { return fail_message(why); });
  }();
  if (outcome) {
    event("done", 1, 1);
    return std::nullopt;
  }
  std::string text = failure_text(outcome.error());
  if (text == "cancelled") {
    event("cancelled", 0, 0);
    return std::nullopt;
  }
  event("failed", 0, 0, text);
  return text;
}

}  // namespace tz::engines::cutout
