/*
 * Serves the source PLY with its edits as computed byte ranges instead of building the edited
 * file. Opening scans the rows once if a crop or deletion may drop some, then fixes the output
 * header, row count and length that later calls rely on. Both the range read and the full write
 * compare the source with its recorded state and then go through fill, which maps an output offset
 * to header, rows or trailing bytes. fill moves the shared reader and replaces the cached row, so
 * calls on one view must not overlap.
 */
#include "splat/ply/ply_export_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/files/private_umask.h"

namespace tz::splat {

namespace {

// Looks the path up again rather than using the open descriptor, so a file put in the source's
// place is noticed when its length or time differs.
Result<std::optional<timespec>> stat_source(const std::filesystem::path& p, uint64_t* length) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
  *length = static_cast<uint64_t>(st.st_size);
  return std::optional<timespec>(st.st_mtim);
}

bool all_zero(const std::string& bytes) {
  for (char c : bytes)
    if (c != 0) return false;
  return true;
}

}  // namespace

EditedPlyView::EditedPlyView(fs::Fd fd, PlyReader reader, PlyLayout layout, RowTransform rt)
    : fd_(std::move(fd)),
      reader_(std::move(reader)),
      layout_(std::move(layout)),
      rt_(std::move(rt)) {}

Result<EditedPlyView> EditedPlyView::open(const std::filesystem::path& source,
                                          const splat::GaussianTransform& transform,
                                          const EditFilter& filter, const OpenProgress& progress,
                                          const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(path, canonical_path(source));
  TZ_TRY(fd, fs::open(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  PlyReader reader(fd.get(), kExportViewChunk);
  TZ_TRY(layout, parse_layout_with_empty(reader, false));
  // The trailer length is found further down by an unsigned subtraction, which would wrap if the
  // rows ran past the end of the file.
  TZ_CHECK(check_rows_fit(layout, length));
  const uint64_t n = layout.vertex_count;
  // One bit per row, rounded up to whole bytes: 10 rows need 1 + 1 = 2 bytes.
  if (filter.bitmap && filter.bitmap->size() != n / 8 + (n % 8 != 0 ? 1 : 0))
    return fail(unsupported("Gaussian 删除位图与源 PLY 数量不一致"));
  TZ_TRY(valid, transform.validate());
  RowTransform rt(layout, engine_transform_to_ply(valid));

  std::optional<std::vector<uint64_t>> kept;
  uint64_t kept_count = n;
  // A bitmap without set bits drops nothing, so no index is built and the plain copy in fill stays
  // possible.
  if (filter.crop || (filter.bitmap && !all_zero(*filter.bitmap))) {
    std::vector<uint64_t> list;
    std::string row(layout.stride, '\0');
    try {
      list.reserve(4);
      for (uint64_t i = 0; i < n; ++i) {
        if (i % 4096 == 0) {
          if (cancel.cancelled()) return fail(Error::cancelled());
          if (progress) progress(i, n);
        }
        // Rows are read in sequence, so a deleted row must be read too; skipping it would leave
        // the reader one row behind i. Without a crop the bitmap alone decides and no row is read.
        if (filter.crop) TZ_CHECK(reader.read_exact(row.data(), row.size()));
        if (filter.deleted(i)) continue;
        if (filter.crop) {
          const Vec3d p = rt.crop_point(row.data(), false);
          if (!filter.crop->contains(p[0], p[1], p[2])) continue;
        }
        list.push_back(i);
      }
    } catch (const std::bad_alloc&) {
      return fail(unsupported("无法分配导出索引，请选择标准 PLY"));
    } catch (const std::length_error&) {
      return fail(unsupported("无法分配导出索引，请选择标准 PLY"));
    }
    if (progress) progress(n, n);
    kept_count = list.size();
    kept = std::move(list);
  }
  if (kept_count == 0)
    return fail(unsupported("当前裁切和删除状态没有保留任何 Gaussian，无法导出"));

  // The locals are moved into the view here, so the lines below must use view.layout_ and not
  // layout.
  EditedPlyView view(std::move(fd), std::move(reader), std::move(layout), std::move(rt));
  view.source_ = std::move(path);
  view.source_length_ = length;
  view.mtime_ = st.st_mtim;
  view.output_header_ =
      kept_count == n ? view.layout_.header : header_with_vertex_count(view.layout_, kept_count);
  view.kept_ = std::move(kept);
  view.output_vertex_count_ = kept_count;
  // A 1,100-byte source with a 100-byte header and 90 rows of 10 bytes has 1,100 - (100 + 900) =
  // 100 trailing bytes, which follow the kept rows unchanged.
  const uint64_t trailer = length - (view.layout_.header.size() + n * view.layout_.stride);
  view.output_length_ = view.output_header_.size() + kept_count * view.layout_.stride + trailer;
  view.row_.assign(view.layout_.stride, '\0');
  // The recorded length and time came from the descriptor, while this check goes by path, so it
  // also catches a source replaced during the scan.
  TZ_CHECK(view.check_source());
  if (cancel.cancelled()) return fail(Error::cancelled());
  return view;
}

Status EditedPlyView::check_source() const {
  uint64_t length = 0;
  TZ_TRY(mtime, stat_source(source_, &length));
  const bool same_time =
      (!mtime && !mtime_) ||
      (mtime && mtime_ && mtime->tv_sec == mtime_->tv_sec && mtime->tv_nsec == mtime_->tv_nsec);
  if (length != source_length_ || !same_time)
    return fail(unsupported("模型源文件已发生变化，请重新打开预览"));
  return {};
}

Status EditedPlyView::read_source(uint64_t offset, char* dst, size_t n) {
  TZ_CHECK(reader_.seek(offset));
  return reader_.read_exact(dst, n);
}

Status EditedPlyView::fill(uint64_t offset, char* dst, size_t n, const CancellationToken& cancel) {
  // With no index and no transform the output equals the source byte for byte, header and trailer
  // included, so offsets need no mapping.
  if (!kept_ && rt_.identity()) return read_source(offset, dst, n);
  const uint64_t stride = layout_.stride;
  const uint64_t header_len = output_header_.size();
  const uint64_t rows_end = header_len + output_vertex_count_ * stride;
  const uint64_t source_trailer =
      layout_.header.size() + layout_.vertex_count * static_cast<uint64_t>(stride);
  uint64_t pos = offset;
  const uint64_t end = offset + n;
  while (pos < end) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    size_t take;
    if (pos < header_len) {
      take = static_cast<size_t>(std::min(end, header_len) - pos);
      std::memcpy(dst, output_header_.data() + pos, take);
    } else if (pos < rows_end) {
      // With a 100-byte header and 10-byte rows, offset 125 gives k = 2 and within = 5: the last 5
      // bytes of output row 2 come from the row cache, and the next turn starts on a row boundary.
      const uint64_t k = (pos - header_len) / stride;
      const size_t within = static_cast<size_t>((pos - header_len) % stride);
      const uint64_t whole =
          within == 0 ? std::min((end - pos) / stride, output_vertex_count_ - k) : 0;
      if (whole > 0) {
        // Whole rows straight into the caller's buffer: runs of consecutive source rows in one
        // read each, then transformed together.
        for (uint64_t r = 0; r < whole;) {
          const uint64_t first = kept_ ? (*kept_)[k + r] : k + r;
          uint64_t run = 1;
          // Kept rows 4, 5, 6, 9 take two reads: a run of three from row 4, then row 9 alone.
          while (r + run < whole && (kept_ ? (*kept_)[k + r + run] : k + r + run) == first + run)
            ++run;
          TZ_CHECK(read_source(layout_.header.size() + first * stride, dst + r * stride,
                               static_cast<size_t>(run * stride)));
          r += run;
        }
        TZ_CHECK(apply_rows(rt_, dst, whole, static_cast<size_t>(stride)));
        take = static_cast<size_t>(whole * stride);
        dst += take;
        pos += take;
        continue;
      }
      // The cache is keyed by output row, not source row. A row cut by the end of one call is
      // transformed once and its remainder served at the start of the next.
      if (row_index_ != k) {
        // Cleared before row_ is overwritten, so a failed read or transform cannot leave half-made
        // bytes that pass for a cached row.
        row_index_.reset();
        const uint64_t index = kept_ ? (*kept_)[k] : k;
        TZ_CHECK(read_source(layout_.header.size() + index * stride, row_.data(), row_.size()));
        TZ_CHECK(rt_.apply(row_.data()));
        row_index_ = k;
      }
      take = static_cast<size_t>(std::min<uint64_t>(stride - within, end - pos));
      std::memcpy(dst, row_.data() + within, take);
    } else {
      take = static_cast<size_t>(end - pos);
      TZ_CHECK(read_source(source_trailer + (pos - rows_end), dst, take));
    }
    dst += take;
    pos += take;
  }
  return {};
}

Result<std::string> EditedPlyView::read(uint64_t offset, uint64_t length,
                                        const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_CHECK(check_source());
  // An offset equal to the output length is allowed and gives an empty string; the test also keeps
  // the subtraction below from wrapping.
  if (length > kExportViewChunk || offset > output_length_)
    return fail(unsupported("导出读取越界"));
  std::string out(static_cast<size_t>(std::min(length, output_length_ - offset)), '\0');
  TZ_CHECK(fill(offset, out.data(), out.size(), cancel));
  return out;
}

Status EditedPlyView::write_to(const std::filesystem::path& target, const WriteProgress& progress,
                               const CancellationToken& cancel) {
  using Clock = std::chrono::steady_clock;
  TZ_TRY(out, fs::create_export(target));
  std::string chunk(kExportViewChunk, '\0');
  auto last = Clock::now();
  uint64_t written = 0;
  while (written < output_length_) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // Repeated for each chunk, so that a source changed midway ends the write instead of mixing
    // two versions in one file.
    TZ_CHECK(check_source());
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kExportViewChunk, output_length_ - written));
    TZ_CHECK(fill(written, chunk.data(), n, cancel));
    TZ_CHECK(fs::write_all(out.get(), std::string_view(chunk.data(), n)));
    written += n;
    const auto now = Clock::now();
    if (progress && (written == output_length_ || now - last >= std::chrono::milliseconds(50))) {
      last = now;
      progress(100.0 * static_cast<double>(written) /
               static_cast<double>(std::max<uint64_t>(output_length_, 1)));
    }
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  // Covers a change made while the last chunk was being read, which the check at the top of the
  // loop came too early to see.
  TZ_CHECK(check_source());
  TZ_CHECK(fs::fsync_fd(out.get()));
  return out.close();
}

}  // namespace tz::splat
