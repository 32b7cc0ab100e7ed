/*
 * Writes a transformed and filtered copy of a Gaussian PLY and puts it in place of the destination
 * in one step. The source is read in two passes: the first finds how many rows stay, the second
 * transforms those rows and writes them after a header with that count. Both passes must decide
 * alike for each row, or the count in the header would be wrong. Output goes to a temporary file,
 * which is synced, parsed again and only then renamed; a return before the rename leaves the
 * destination as it was.
 */
#include "splat/ply_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/pool.h"

namespace tz::splat {

namespace {

// Rows per read chunk: 4096, fewer when rows are so wide that the buffer would pass 16 MiB.
uint64_t chunk_rows_for(size_t stride) {
  // The limits meet at a stride of 4096 bytes. A stride of 10000 gives 16777216 / 10000 = 1677
  // rows, and a row wider than 16 MiB still gets a chunk of one.
  constexpr uint64_t kRows = 4096, kMaxBytes = 16u << 20;
  return stride <= kMaxBytes / kRows ? kRows : std::max<uint64_t>(1, kMaxBytes / stride);
}

// Deleted rows among the first n of a bitmap.
uint64_t deleted_within(const std::string& bitmap, uint64_t n) {
  // Whole bytes are counted first, then the low n % 8 bits of the next one. For n = 13 that is
  // byte 0 and, with mask 0x1f, bits 0 to 4 of byte 1; the padding bits do not count. Bytes beyond
  // the bitmap's end count as nothing deleted.
  uint64_t full = std::min<uint64_t>(n / 8, bitmap.size()), count = 0;
  for (uint64_t i = 0; i < full; ++i)
    count += static_cast<uint64_t>(std::popcount(static_cast<unsigned char>(bitmap[i])));
  if (n % 8 != 0 && full < bitmap.size())
    count += static_cast<uint64_t>(std::popcount(
        static_cast<unsigned>(static_cast<unsigned char>(bitmap[full]) & ((1u << (n % 8)) - 1))));
  return count;
}

// Decides and transforms the rows of one chunk in place: `keep[r]` tells whether row r stays.
// Rows are independent, so a large chunk is split over blocking-pool threads (the SH rotation is
// most of the export's work); the calling thread takes the first part.
Status transform_chunk(char* data, uint64_t rows, uint64_t first_index, size_t stride,
                       const RowTransform& rt, const EditFilter& filter,
                       std::vector<unsigned char>& keep) {
  // One byte per row lets the threads set their own entries without a data race, which packed bits
  // would not.
  keep.assign(rows, 0);
  auto part = [&](uint64_t begin, uint64_t end) -> Status {
    for (uint64_t r = begin; r < end; ++r) {
      char* row = data + r * stride;
      // The filter must see the row before apply changes it, since the crop test works out the
      // transformed centre itself.
      if (!keep_row(row, first_index + r, rt, filter)) continue;
      TZ_CHECK(rt.apply(row));
      keep[r] = 1;
    }
    return {};
  };
  constexpr uint64_t kRowsPerPart = 512;
  const uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
  // One part per started 512 rows, capped at 8 and at the hardware threads. With enough threads,
  // 1300 rows give 3 parts of at most 434 rows: 0 to 434, 434 to 868 and 868 to 1300.
  const uint64_t parts = std::min<uint64_t>({8, hw, (rows + kRowsPerPart - 1) / kRowsPerPart});
  if (parts <= 1) return part(0, rows);
  const uint64_t per = (rows + parts - 1) / parts;
  std::vector<std::future<Status>> others;
  for (uint64_t k = 1; k < parts; ++k) {
    const uint64_t b = k * per, e = std::min(rows, b + per);
    others.push_back(pool::spawn([&part, b, e] { return part(b, e); }));
  }
  Status first = part(0, std::min(rows, per));
  // Every future is waited for even after a failure, because the tasks hold a reference to the
  // local `part` and write into the caller's buffers. The failure of the lowest part is the one
  // returned.
  for (auto& f : others) {
    Status st = f.get();
    if (first && !st) first = std::move(st);
  }
  return first;
}

// The reader works on the descriptor that `fd` owns, so the two have to live together.
struct OpenedSource {
  fs::Fd fd;
  PlyReader reader;
  PlyLayout layout;
};

// Parsing the header leaves the reader at the first row, where both passes start reading.
Result<OpenedSource> open_source(const std::filesystem::path& canonical_source) {
  TZ_TRY(fd, fs::open(canonical_source, O_RDONLY));
  PlyReader reader(fd.get(), 8192);
  TZ_TRY(layout, parse_layout_with_empty(reader, false));
  return OpenedSource{std::move(fd), std::move(reader), std::move(layout)};
}

// Starts the device write-back of every complete 8 MiB written since the last call, so that the
// final fsync overlaps with the transform instead of following it.
void start_writeback(int fd, uint64_t written, uint64_t& flushed) {
  constexpr uint64_t kStep = 8u << 20;
  if (written - flushed < kStep) return;
  // Rounds down to a multiple of 8 MiB: with 20 MiB written and nothing flushed, the range is 0 to
  // 16 MiB and the last 4 MiB wait. The call's result is ignored, as the final fsync decides
  // whether the data reached the device.
  const uint64_t upto = written - written % kStep;
  ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(upto - flushed),
                    SYNC_FILE_RANGE_WRITE);
  flushed = upto;
}

// Removes the temporary file unless released.
struct TempGuard {
  std::filesystem::path path;
  bool armed = false;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

// Either callback may be empty: progress is then not reported, or the export cannot be cancelled.
Result<PlyInfo> export_transformed_ply_to(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const splat::GaussianTransform& transform,
                                          const EditFilter& filter,
                                          const ExportProgress& report_progress,
                                          const ShouldCancel& should_cancel) {
  auto cancelled = [&] { return should_cancel && should_cancel(); };
  auto progress = [&](uint64_t done, uint64_t total) {
    if (report_progress) report_progress(done, total);
  };
  if (cancelled()) return fail(Error::cancelled());
  TZ_TRY(valid, transform.validate());
  const PlyFrameTransform ply_transform = engine_transform_to_ply(valid);
  TZ_TRY(src_path, canonical_path(source));
  TZ_TRY(first, open_source(src_path));
  const PlyLayout& layout = first.layout;
  const uint64_t n = layout.vertex_count;
  // The bitmap needs exactly one bit per row, rounded up to whole bytes: 13 rows take 2 bytes.
  if (filter.bitmap && filter.bitmap->size() != n / 8 + (n % 8 != 0 ? 1 : 0))
    return fail_message("Gaussian 删除位图与源 PLY 数量不一致");
  // Refuse a file too short for its rows before any buffer is sized from the header.
  TZ_TRY(end, layout.data_end());
  TZ_TRY(src_len, file_length(first.fd.get()));
  if (src_len < end) return fail(unexpected_eof());

  const RowTransform rt(layout, ply_transform);
  // Progress counts each row once per pass, so the first pass covers 0 to n and the second n to
  // 2n. The total saturates instead of overflowing.
  const uint64_t total = n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n;
  const uint64_t chunk_rows = chunk_rows_for(layout.stride);
  std::string in(chunk_rows * layout.stride, '\0');

  // First pass: the kept count, which the header must announce before any row is written.
  uint64_t kept = 0;
  if (!filter.crop) {
    // Without a crop the bitmap alone gives the count, so no row is read here; the loop only
    // reports progress and polls for cancellation.
    for (uint64_t i = 0; i < n; i += 4096) {
      if (cancelled()) return fail(Error::cancelled());
      progress(i, total);
    }
    kept = n - (filter.bitmap ? deleted_within(*filter.bitmap, n) : 0);
  } else {
    for (uint64_t i = 0; i < n;) {
      const uint64_t rows = std::min(chunk_rows, n - i);
      if (i % 4096 == 0 || chunk_rows < 4096) {
        if (cancelled()) return fail(Error::cancelled());
        if (i % 4096 == 0) progress(i, total);
      }
      TZ_CHECK(first.reader.read_exact(in.data(), rows * layout.stride));
      // This is the same test on the same untransformed rows as in transform_chunk, so the count
      // matches what the second pass writes.
      for (uint64_t r = 0; r < rows; ++r)
        if (keep_row(in.data() + r * layout.stride, i + r, rt, filter)) ++kept;
      i += rows;
    }
  }
  if (kept == 0) return fail_message("当前裁切和删除状态没有保留任何 Gaussian，无法导出");

  // Second pass: write the temporary file.
  TZ_TRY(second, open_source(src_path));
  std::filesystem::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the destination's directory so that the rename stays within one
  // file system.
  TempGuard temp{dir / fmt::format(".edit-{}.ply.tmp", crypto::uuid_v4())};
  TZ_TRY(out, fs::create_exclusive(temp.path, 0666));
  // Armed only after the exclusive creation succeeded, so a file that already had this name is not
  // removed.
  temp.armed = true;
  {
    const std::string out_header = header_with_vertex_count(second.layout, kept);
    TZ_CHECK(fs::write_all(out.get(), out_header));
    std::string buffer;
    buffer.reserve(in.size());
    std::vector<unsigned char> keep;
    uint64_t written = out_header.size(), flushed = 0;
    const size_t stride = layout.stride;
    for (uint64_t i = 0; i < n;) {
      if (cancelled()) return fail(Error::cancelled());
      const uint64_t rows = std::min(chunk_rows, n - i);
      TZ_CHECK(second.reader.read_exact(in.data(), rows * stride));
      buffer.clear();
      TZ_CHECK(transform_chunk(in.data(), rows, i, stride, rt, filter, keep));
      for (uint64_t r = 0; r < rows; ++r)
        if (keep[r]) buffer.append(in.data() + r * stride, stride);
      TZ_CHECK(fs::write_all(out.get(), buffer));
      written += buffer.size();
      start_writeback(out.get(), written, flushed);
      i += rows;
      progress(n + i, total);
    }
    // Bytes after the last row are copied unchanged; the length check above refuses only a file
    // that is too short.
    for (;;) {
      if (cancelled()) return fail(Error::cancelled());
      TZ_TRY(got, second.reader.read_some(in.data(), in.size()));
      if (got == 0) break;
      TZ_CHECK(fs::write_all(out.get(), std::string_view(in.data(), got)));
    }
    // The data must be on the device before the rename, or a crash could leave the final name on
    // an incomplete file.
    TZ_CHECK(fs::fsync_fd(out.get()));
    TZ_CHECK(out.close());
  }
  // Parses the finished file again and compares its count with the first pass, while the
  // destination is still untouched.
  TZ_TRY(info, inspect_gaussian_ply(temp.path));
  if (info.splat_count != kept) return fail_message("导出 PLY 的 Splat 数量校验失败");
  if (cancelled()) return fail(Error::cancelled());
  if (::rename(temp.path.c_str(), destination.c_str()) != 0) return fail_errno(errno);
  // The temporary name is gone after the rename, so the guard has nothing left to remove. The
  // directory sync that follows is best effort, its result being dropped.
  temp.armed = false;
  (void)fs::fsync_dir(dir);
  return info;
}

// Passes no cancel callback, so this export runs until it succeeds or fails.
Result<std::pair<std::filesystem::path, PlyInfo>> export_transformed_ply_with_edits(
    const std::filesystem::path& source, const std::filesystem::path& directory,
    const splat::GaussianTransform& transform, const EditFilter& filter,
    const ExportProgress& report_progress) {
  const std::filesystem::path destination = directory / "edit.ply";
  TZ_TRY(info, export_transformed_ply_to(source, destination, transform, filter, report_progress,
                                         nullptr));
  return std::pair{destination, info};
}

}  // namespace tz::splat
