#include "splat/ply/ply_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"
#include "core/threads/pool.h"

namespace tz::splat {

namespace {

// Rows per read chunk: 4096, fewer when rows are so wide that the buffer would pass 16 MiB.
uint64_t chunk_rows_for(size_t stride) {
  constexpr uint64_t kRows = 4096, kMaxBytes = 16u << 20;
  return stride <= kMaxBytes / kRows ? kRows : std::max<uint64_t>(1, kMaxBytes / stride);
}

// Deleted rows among the first n of a bitmap.
uint64_t deleted_within(const std::string& bitmap, uint64_t n) {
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
  keep.assign(rows, 0);
  return for_row_slices(rows, [&](uint64_t begin, uint64_t end) -> Status {
    for (uint64_t r = begin; r < end; ++r) {
      char* row = data + r * stride;
      if (!keep_row(row, first_index + r, rt, filter)) continue;
      TZ_CHECK(rt.apply(row));
      keep[r] = 1;
    }
    return {};
  });
}

// A batch of chunks of the second pass: its rows read and transformed, and each chunk's kept rows
// packed behind those of the chunk before.
struct Batch {
  std::string data;
  std::vector<unsigned char> keep;
  uint64_t rows = 0;
  std::vector<size_t> chunk_bytes;  // kept bytes of each chunk, in order
};

// A batch being prepared on the pool; waited for before the batches it writes into go away.
struct Pending {
  std::future<Status> job;
  ~Pending() {
    if (job.valid()) job.wait();
  }
};

struct OpenedSource {
  fs::Fd fd;
  PlyReader reader;
  PlyLayout layout;
};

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

// The export of `source` to `destination`; `user_export` gives the file the user's umask (an
// export the user keeps), else it is the program's own (0600).
Result<PlyInfo> export_ply(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const splat::GaussianTransform& transform, const EditFilter& filter,
                           const ExportProgress& report_progress, const ShouldCancel& should_cancel,
                           bool user_export) {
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
  if (filter.bitmap && filter.bitmap->size() != n / 8 + (n % 8 != 0 ? 1 : 0))
    return fail_message("Gaussian 删除位图与源 PLY 数量不一致");
  // A file too short for its rows ends the export as the short read of its rows would, before
  // any row is read or any buffer sized.
  TZ_TRY(end, layout.data_end());
  TZ_TRY(src_len, file_length(first.fd.get()));
  if (src_len < end) return fail(unexpected_eof());

  const RowTransform rt(layout, ply_transform);
  const uint64_t total = n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n;
  const uint64_t chunk_rows = chunk_rows_for(layout.stride);
  std::string in(chunk_rows * layout.stride, '\0');

  // First pass: the kept count, which the header must announce before any row is written.
  uint64_t kept = 0;
  if (!filter.crop) {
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
  TempGuard temp{dir / fmt::format(".edit-{}.ply.tmp", crypto::uuid_v4())};
  TZ_TRY(out, fs::create_exclusive(temp.path, 0600));
  temp.armed = true;
  if (user_export) TZ_CHECK(fs::give_export_mode(out.get()));
  {
    const std::string out_header = header_with_vertex_count(second.layout, kept);
    TZ_CHECK(fs::write_all(out.get(), out_header));
    uint64_t written = out_header.size(), flushed = 0;
    const size_t stride = layout.stride;
    // Chunks are read and transformed in batches of up to 16 MiB, so that the threads that share
    // a batch's rows meet once per batch; batch k + 1 is prepared while batch k is written, chunk
    // by chunk, with the cancellation test and the progress report of every chunk.
    const uint64_t batch_chunks = std::max<uint64_t>(1, (16u << 20) / in.size());
    Batch batches[2];
    for (auto& b : batches) b.data.assign(in.size() * batch_chunks, '\0');
    auto prepare = [&](Batch& b, uint64_t first_row) -> Status {
      b.rows = std::min(chunk_rows * batch_chunks, n - first_row);
      TZ_CHECK(second.reader.read_exact(b.data.data(), b.rows * stride));
      TZ_CHECK(transform_chunk(b.data.data(), b.rows, first_row, stride, rt, filter, b.keep));
      b.chunk_bytes.clear();
      size_t packed = 0;
      for (uint64_t c = 0; c < b.rows; c += chunk_rows) {
        const size_t chunk_start = packed;
        for (uint64_t r = c; r < std::min(b.rows, c + chunk_rows); ++r) {
          if (!b.keep[r]) continue;
          if (packed != r * stride)
            std::memmove(b.data.data() + packed, b.data.data() + r * stride, stride);
          packed += stride;
        }
        b.chunk_bytes.push_back(packed - chunk_start);
      }
      return {};
    };
    Pending pending;
    if (cancelled()) return fail(Error::cancelled());
    pending.job = pool::spawn([&] { return prepare(batches[0], 0); });
    for (uint64_t i = 0, k = 0; i < n; ++k) {
      TZ_CHECK(pending.job.get());
      const Batch& b = batches[k % 2];
      const uint64_t next = i + b.rows;
      if (next < n)
        pending.job = pool::spawn([&, next, k] { return prepare(batches[(k + 1) % 2], next); });
      size_t at = 0;
      for (size_t bytes : b.chunk_bytes) {
        if (cancelled()) return fail(Error::cancelled());
        TZ_CHECK(fs::write_all(out.get(), std::string_view(b.data.data() + at, bytes)));
        at += bytes;
        written += bytes;
        start_writeback(out.get(), written, flushed);
        i = std::min(next, i + chunk_rows);
        progress(n + i, total);
      }
    }
    if (pending.job.valid()) TZ_CHECK(pending.job.get());
    for (;;) {
      if (cancelled()) return fail(Error::cancelled());
      TZ_TRY(got, second.reader.read_some(in.data(), in.size()));
      if (got == 0) break;
      TZ_CHECK(fs::write_all(out.get(), std::string_view(in.data(), got)));
    }
    TZ_CHECK(fs::fsync_fd(out.get()));
    TZ_CHECK(out.close());
  }
  TZ_TRY(info, inspect_gaussian_ply(temp.path));
  if (info.splat_count != kept) return fail_message("导出 PLY 的 Splat 数量校验失败");
  if (cancelled()) return fail(Error::cancelled());
  if (::rename(temp.path.c_str(), destination.c_str()) != 0) return fail_errno(errno);
  temp.armed = false;
  (void)fs::fsync_dir(dir);
  return info;
}

}  // namespace

Result<PlyInfo> export_transformed_ply_to(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const splat::GaussianTransform& transform,
                                          const EditFilter& filter,
                                          const ExportProgress& report_progress,
                                          const ShouldCancel& should_cancel) {
  return export_ply(source, destination, transform, filter, report_progress, should_cancel, false);
}

Result<std::pair<std::filesystem::path, PlyInfo>> export_transformed_ply_with_edits(
    const std::filesystem::path& source, const std::filesystem::path& directory,
    const splat::GaussianTransform& transform, const EditFilter& filter,
    const ExportProgress& report_progress) {
  const std::filesystem::path destination = directory / "edit.ply";
  TZ_TRY(info, export_ply(source, destination, transform, filter, report_progress, nullptr, true));
  return std::pair{destination, info};
}

}  // namespace tz::splat
