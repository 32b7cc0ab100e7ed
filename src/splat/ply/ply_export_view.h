#pragma once
// EditedPlyView: a project's Gaussian PLY with its saved edits (model transform, crop, deletion
// bitmap) presented as one virtual read-only file, served in ranges or written out whole, without
// materialising the edited model: the view keeps only the list of kept row indices (when rows are
// dropped) and one transformed row. Every operation first checks that the source file still has
// the length and modification time it had when the view was opened.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/files/fs.h"
#include "core/threads/cancel.h"
#include "splat/edits/editing.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_transform.h"

namespace tz::splat {

inline constexpr size_t kExportViewChunk = 1'024'000;

class EditedPlyView {
 public:
  // (rows examined so far, source vertex count).
  using OpenProgress = std::function<void(uint64_t examined, uint64_t total)>;
  // Percent of the output written, 0 to 100.
  using WriteProgress = std::function<void(double percent)>;

  static Result<EditedPlyView> open(const std::filesystem::path& source,
                                    const splat::GaussianTransform& transform,
                                    const EditFilter& filter, const OpenProgress& progress,
                                    const CancellationToken& cancel);

  // min(length, output length − offset) bytes of the virtual file from `offset`; at most
  // 1,024,000 bytes per call.
  Result<std::string> read(uint64_t offset, uint64_t length, const CancellationToken& cancel);
  // Writes the whole virtual file into a new file (refused when `target` exists). Progress is
  // reported after a chunk that completes the file or 50 ms after the previous report.
  Status write_to(const std::filesystem::path& target, const WriteProgress& progress,
                  const CancellationToken& cancel);
  // Fails with the source-changed text once the source's length or modification time differ.
  Status check_source() const;

  uint64_t output_length() const { return output_length_; }
  uint64_t output_vertex_count() const { return output_vertex_count_; }
  const std::string& output_header() const { return output_header_; }
  const std::filesystem::path& source_path() const { return source_; }

 private:
  EditedPlyView(fs::Fd fd, PlyReader reader, PlyLayout layout, RowTransform rt);
  Status fill(uint64_t offset, char* dst, size_t n, const CancellationToken& cancel);
  Status read_source(uint64_t offset, char* dst, size_t n);

  std::filesystem::path source_;
  uint64_t source_length_ = 0;
  std::optional<timespec> mtime_;
  fs::Fd fd_;
  PlyReader reader_;
  PlyLayout layout_;
  RowTransform rt_;
  std::string output_header_;
  std::optional<std::vector<uint64_t>> kept_;
  uint64_t output_vertex_count_ = 0;
  uint64_t output_length_ = 0;
  std::string row_;
  std::optional<uint64_t> row_index_;
};

}  // namespace tz::splat
