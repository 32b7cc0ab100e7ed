/*
 * Brings single images into a frames, COLMAP and mask folder under one shared name, and builds the
 * records that lead a panorama frame back to its source. An upright opaque image is copied byte
 * for byte, and others are decoded so that rotation and transparency can be dealt with. Masks are
 * named after the whole image file name plus ".png", a rule that normalize_image_with_preparation
 * and ensure_masks both depend on. Panorama records come from stored lists where there are some
 * and are otherwise worked out from the checkpoint, the frame files and the frame-time index.
 */
#include "pipeline/roads/reshoot/incremental/normalization.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/images/sfm_derivatives.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/materials/inputs/checkpoint.h"

namespace tz::pipeline::reshoot_incremental {

namespace {

// Falls back to EIO so that a failure is not reported with errno 0.
std::unexpected<Error> fail_ec(const std::error_code& ec) {
  return fail_errno(ec.value() ? ec.value() : EIO);
}

Status check_cancel(const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

Status copy_over(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return fail_ec(ec);
  return {};
}

Error image_error(const image::ImageError& e) {
  return Error::message(e.display());
}

// An 8-bit grey PNG written as a new file.
Status write_mask(const image::Image& mask, const stdfs::path& path) {
  if (auto saved = image::save_image(path, mask); !saved) return fail(image_error(saved.error()));
  return {};
}

// "frame_" + an unsigned 64-bit decimal number (a leading "+" allowed, nothing after it).
std::optional<uint64_t> panorama_frame_number(std::string_view stem) {
  // "frame_000120" and "frame_+120" both give 120. "frame_12a" is refused because parsing stops
  // before the end, and a number beyond 64 bits because from_chars reports it as out of range. The
  // sign is taken off by hand since from_chars accepts no plus.
  if (!stem.starts_with("frame_")) return std::nullopt;
  std::string_view digits = stem.substr(6);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Clears the three targets, then takes one of three ways: plain copies for an upright opaque
// image, the SfM derivatives for a transparent one under version 1, or a mask cut from the alpha
// channel for the rest. The returned name can differ from `staged_name`, so callers must go on
// with the returned one.
Result<std::string> normalize_image_with_preparation(
    const stdfs::path& source, const stdfs::path& frames, const stdfs::path& colmap_frames,
    const stdfs::path& masks, const std::string& staged_name, const CancellationToken& cancel,
    std::optional<uint32_t> version) {
  if (version && *version != 1)
    return fail_message("Unsupported saved ordinary image preparation version");
  TZ_CHECK(check_cancel(cancel));
  TZ_TRY(facts, image::inspect_image(source));
  // A turned image is written anew as PNG: "a.jpg" with orientation 6 becomes "a.png" and its mask
  // "a.png.png". With orientation 1 the name and its extension stay.
  const std::string prepared =
      facts.orientation == 1 ? staged_name : stdfs::path(staged_name).stem().string() + ".png";
  const stdfs::path frame_target = frames / prepared;
  const stdfs::path colmap_target = colmap_frames / prepared;
  const stdfs::path mask_target = masks / (prepared + ".png");

  std::error_code ec;
  // Both paths are resolved before anything is deleted, because a target that leads to the source
  // itself would otherwise cost the source. A target that does not exist yet sets `same` and so
  // passes the test. Removing old targets also means that the files below are new ones and are not
  // written through an old link.
  const stdfs::path canonical_source = stdfs::canonical(source, ec);
  if (ec) return fail_ec(ec);
  for (const stdfs::path& target : {frame_target, colmap_target, mask_target}) {
    std::error_code same;
    if (stdfs::canonical(target, same) == canonical_source && !same)
      return fail(Error::unsupported_path(target));
    stdfs::remove(target, ec);
    if (ec) return fail_ec(ec);
  }

  // No decoding and no mask here. An old mask was removed above, and ensure_masks can add an
  // opaque one.
  if (facts.orientation == 1 && !facts.has_alpha) {
    TZ_CHECK(copy_over(source, frame_target));
    TZ_CHECK(copy_over(frame_target, colmap_target));
    return prepared;
  }

  TZ_TRY(decoder, image::generation_decoder(source));
  TZ_TRY(orientation, image::generation_orientation(decoder, source));
  auto decoded = decoder.decode();
  if (!decoded) return fail(image_error(decoded.error()));
  const image::Image upright = image::apply_orientation(decoded->image, orientation);

  if (facts.orientation == 1) {
    bool linked = false;
    // A hard link needs a free name, which the removal above provides. It can fail, for instance
    // across file systems, and then the bytes are copied. A linked frame shares its data with the
    // source, so it must not be changed in place.
    if (version) linked = ::link(source.c_str(), frame_target.c_str()) == 0;
    if (!linked) TZ_CHECK(copy_over(source, frame_target));
  } else if (auto saved = image::save_image(frame_target, upright); !saved) {
    return fail(image_error(saved.error()));
  }

  if (version && facts.has_alpha) {
    std::optional<stdfs::path> original;
    // The source file is passed on only when its stored pixels are already upright; for a turned
    // image just the decoded `upright` is given.
    if (facts.orientation == 1) original = source;
    TZ_CHECK(media::write_ordinary_sfm_derivatives_from_source(original, upright, colmap_target,
                                                               mask_target, cancel));
    return prepared;
  }

  // Reached by transparent images without a version and by turned opaque ones. Alpha is byte 3 of
  // every 4, so pixel 2 reads byte 11; 128 and above becomes 255 (kept), 127 and below becomes 0.
  // The size_t product keeps large images from overflowing 32 bits.
  const image::Image rgba = image::convert(upright, image::PixelLayout::Rgba8);
  image::Image mask = image::Image::blank(rgba.width, rgba.height, image::PixelLayout::L8);
  for (size_t i = 0; i < size_t{rgba.width} * rgba.height; ++i)
    mask.data[i] = rgba.data[i * 4 + 3] >= 128 ? 255 : 0;
  TZ_CHECK(write_mask(mask, mask_target));
  TZ_CHECK(copy_over(frame_target, colmap_target));
  return prepared;
}

Status write_opaque_mask(uint32_t width, uint32_t height, const stdfs::path& mask) {
  // The product is taken in 64 bits, at one byte per pixel: 23170 × 23170 still fits under the
  // limit of 536870912, 23171 × 23171 does not.
  if (uint64_t{width} * height > kMaskDecodeLimit)
    return fail_message("Image mask exceeds decode limit");
  return write_mask(image::Image::blank(width, height, image::PixelLayout::L8, 255), mask);
}

// Stops at the first image that fails, and masks created before that stay in place. Running it
// again is harmless to them, since an existing mask is checked and not rewritten.
Status ensure_masks(const stdfs::path& images, const stdfs::path& masks,
                    const CancellationToken& cancel, const MaskProgress& progress) {
  TZ_TRY(listed, media::list_images(images));
  uint64_t done = 0;
  for (const auto& path : listed) {
    TZ_CHECK(check_cancel(cancel));
    const stdfs::path mask = masks / (utf8::lossy(path.filename().string()) + ".png");
    TZ_TRY(facts, image::inspect_image(path));
    std::error_code ec;
    const stdfs::file_status existing = stdfs::status(mask, ec);
    // The status follows links, so a link to nothing counts as a missing mask. For a mask that
    // exists only the header is read, which is enough to compare the sizes.
    if (!ec && stdfs::exists(existing)) {
      auto header = image::read_header_file(mask);
      if (!header) return fail_message(header.error().innermost().display());
      if (header->width != facts.width || header->height != facts.height)
        return fail_message("Mask/image dimensions differ");
    } else {
      TZ_CHECK(write_opaque_mask(facts.width, facts.height, mask));
    }
    ++done;
    if (progress) progress(done, listed.size());
  }
  return {};
}

std::vector<media::PanoramaFrameRecord> panorama_records_of_images(
    const std::vector<media::ImageSourceMapping>& mappings, const std::string& batch) {
  std::vector<media::PanoramaFrameRecord> records;
  for (const auto& m : mappings) {
    media::PanoramaFrameRecord r;
    r.prepared_name = m.prepared_name;
    r.batch_id = batch;
    r.source_name = m.source_name;
    r.source_sha256 = m.source_sha256;
    r.orientation = m.orientation;
    r.source_index = m.source_image_index;
    records.push_back(std::move(r));
  }
  return records;
}

Result<std::vector<media::PanoramaFrameRecord>> panorama_records_of(
    const project::PipelineStateFile& state, const std::string& batch,
    const stdfs::path& source_path, const stdfs::path& work, const stdfs::path& frames) {
  constexpr std::string_view kMissingMapping = "Missing panorama source mapping";
  if (!state.panorama) return fail_message(std::string(kMissingMapping));
  const auto& checkpoint = *state.panorama;

  // The presence of the mapping decides, not its length: an empty list gives no records and does
  // not fall through to the video case.
  if (checkpoint.image_sources) return panorama_records_of_images(*checkpoint.image_sources, batch);
  std::vector<media::PanoramaFrameRecord> records;

  // A video's frames are named by their source frame index; the frame-time index beside the
  // frames gives each one its time.
  const stdfs::path index = work / media::kFrameTimesFile;
  auto text = fs::read_file(index);
  if (!text) return fail(text.error());
  auto times = json::from_text<std::vector<media::FrameTime>>(*text);
  if (!times) return fail(Error::json(times.error().display()));
  TZ_TRY(images, media::list_images(frames));
  const std::string source_name = utf8::lossy(source_path.filename().string());
  for (const auto& image : images) {
    // One frame whose name has no number, or whose number is not in the index, fails the whole
    // call, so no partial list gets out.
    const auto number = panorama_frame_number(utf8::lossy(image.stem().string()));
    if (!number) return fail_message("Invalid panorama frame name");
    const media::FrameTime* time = nullptr;
    for (const auto& t : *times)
      if (t.source_frame_index == *number) {
        // The first entry with the frame's index wins if the index is listed twice.
        time = &t;
        break;
      }
    if (!time) return fail_message("Missing panorama timestamp mapping");
    media::PanoramaFrameRecord r;
    r.prepared_name = utf8::lossy(image.filename().string());
    r.batch_id = batch;
    r.source_name = source_name;
    // All frames of a video carry the hash of the one video file; `source_index` tells them apart.
    r.source_sha256 = checkpoint.source_sha256;
    r.source_index = *number;
    r.timestamp_seconds = time->timestamp_seconds;
    r.pts = time->pts;
    records.push_back(std::move(r));
  }
  return records;
}

// Tries three places in order: the records of all input sources joined in their order, the recipe
// of a project that is itself a re-shoot, and last the records derived from the project's own
// panorama checkpoint under its id. An empty list in the first two counts as not found.
Result<std::vector<media::PanoramaFrameRecord>> source_panorama_records(
    const reshoot_source::SourceAssets& source) {
  if (!source.state) return fail_message("Missing panorama source mapping");
  const project::PipelineStateFile& state = *source.state;
  // A multi-source project keeps its records with each source's checkpoint; a source that is
  // itself a re-shoot keeps them with its recipe.
  TZ_TRY(inputs, input_checkpoint_of(state));
  std::vector<media::PanoramaFrameRecord> stored;
  if (inputs)
    for (const SourceCheckpoint& s : inputs->sources)
      stored.insert(stored.end(), s.panoramaRecords.begin(), s.panoramaRecords.end());
  if (!stored.empty()) return stored;
  if (state.reshoot && state.reshoot->recipe && !state.reshoot->recipe->panorama_frames.empty())
    return state.reshoot->recipe->panorama_frames;
  return panorama_records_of(state, json::uuid_simple(source.metadata.id),
                             source.metadata.source_path, source.project_dir / "work",
                             source.frames_dir);
}

}  // namespace tz::pipeline::reshoot_incremental
