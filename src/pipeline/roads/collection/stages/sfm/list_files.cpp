#include "pipeline/roads/collection/stages/sfm/list_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/atomic_write.h"
#include "pipeline/roads/collection/sources/list_names.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

Status check_list_name(std::string_view name) {
  TZ_CHECK(checked_colmap_list_name(name));
  return {};
}

// Every name of a collection's image list ends with a line feed, as all name lists of the
// collection and its joint bridge do. The re-shoot road's own lists (its matching) are written by
// its own `write_image_list`, which puts no line feed after the last name; the two roads differ
// there by their own rules, and COLMAP reads both.
Status write_image_list(const std::filesystem::path& file, const std::vector<std::string>& names) {
  return write_colmap_list(file, names);
}

Status write_camera_id_list(const std::filesystem::path& file, const std::vector<uint32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(ids[i]);
  }
  return fs::write_file_atomic(file, text);
}

Status write_model_camera_ids(const std::filesystem::path& model,
                              const std::filesystem::path& file) {
  TZ_TRY(cameras, sfm::read_cameras(model));
  std::vector<uint32_t> ids;
  for (const auto& camera : cameras) ids.push_back(camera.id);
  return write_camera_id_list(file, ids);
}

Result<PairListWriter> PairListWriter::create(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io_errno(errno));
  return PairListWriter(fd);
}

PairListWriter::PairListWriter(PairListWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

PairListWriter::~PairListWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status PairListWriter::pair(std::string_view first, std::string_view second) {
  TZ_CHECK(check_list_name(first));
  TZ_CHECK(check_list_name(second));
  if (buffer_.size() + first.size() + second.size() + 2 > kBuffer) TZ_CHECK(flush());
  buffer_ += first;
  buffer_ += ' ';
  buffer_ += second;
  buffer_ += '\n';
  return {};
}

Status PairListWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status PairListWriter::finish() {
  TZ_CHECK(flush());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(Error::io_errno(errno));
  return {};
}

}  // namespace tz::pipeline::collection
