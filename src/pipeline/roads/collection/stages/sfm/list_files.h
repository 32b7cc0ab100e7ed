#pragma once
// The name lists a collection hands to COLMAP (image lists, pair lists, camera-id lists): plain
// text, one entry per line, each line ended by a line feed. COLMAP splits these files on white
// space, so a name holding white space or a control character would silently name another
// image; every name is checked before anything is written.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::pipeline::collection {

// The refusal of a name that cannot stand in a COLMAP list file (checked_colmap_list_name).
Status check_list_name(std::string_view name);

// Writes the names, each checked and followed by a line feed (write_colmap_list).
Status write_image_list(const std::filesystem::path& file, const std::vector<std::string>& names);

// The camera ids, decimal, joined by line feeds with none after the last.
Status write_camera_id_list(const std::filesystem::path& file, const std::vector<uint32_t>& ids);

// The camera ids of the model in `model` (a COLMAP model folder) written with
// write_camera_id_list.
Status write_model_camera_ids(const std::filesystem::path& model,
                              const std::filesystem::path& file);

// A pair list written through an 8 KiB buffer: "first second\n" per pair. The file is created
// or truncated on open (mode 0666 before the umask).
class PairListWriter {
 public:
  static Result<PairListWriter> create(const std::filesystem::path& file);
  PairListWriter(PairListWriter&& o) noexcept;
  PairListWriter& operator=(PairListWriter&&) = delete;
  PairListWriter(const PairListWriter&) = delete;
  ~PairListWriter();

  Status pair(std::string_view first, std::string_view second);
  // Flushes and closes; the first write or close failure is the I/O error.
  Status finish();

 private:
  explicit PairListWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  Status flush();

  static constexpr size_t kBuffer = 8192;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tz::pipeline::collection
