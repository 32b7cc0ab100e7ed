// Model export sessions: the one model export of the process fixes what is exported, builds the
// edited view of the model, lets the page's encoder read the edited PLY in chunks and send its
// output back in chunks, checks the output and publishes it in the project folder. Only the
// plain PLY is written here; the compressed formats are the page's.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "app/exports/controller.h"
#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "presets/await_blocking.h"
#include "project/store/catalog.h"
#include "splat/edits/deletion_mask.h"
#include "splat/ply/ply.h"

namespace tz::app::exports {

namespace stdfs = std::filesystem;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Allows the encoder four times the prepared PLY plus 64 MiB: 10,000,000 bytes give 107,108,864.
// Sizes whose product would wrap get the largest value instead, so a huge model never ends up with
// a tiny limit.
uint64_t output_limit(uint64_t prepared_size) {
  if (prepared_size > std::numeric_limits<uint64_t>::max() / 4)
    return std::numeric_limits<uint64_t>::max();
  return saturating_add(prepared_size * 4, 67'108'864);
}

// Counts the header properties named f_rest_ plus digits, taking the last word of each line:
// "property float f_rest_12" counts, "property float opacity" doesn't. Three colour channels give
// 9 coefficients for one band and 24 for two; each other non-zero count, such as 45, is reported
// as 3.
uint8_t sh_bands_of(const std::string& header) {
  size_t count = 0;
  for (size_t at = header.find("property "); at != std::string::npos;
       at = header.find("property ", at + 1)) {
    const size_t end = header.find('\n', at);
    const std::string line = header.substr(at, end - at);
    const size_t name = line.rfind(' ');
    if (name != std::string::npos && line.compare(name + 1, 7, "f_rest_") == 0) {
      const std::string digits = line.substr(name + 8);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) ++count;
    }
  }
  return count == 0 ? 0 : count == 9 ? 1 : count == 24 ? 2 : 3;
}

// Shared by start_model and complete_model, as the project may change between the calls of one
// session. The path comparison catches a model replaced by another file.
Status check_current(const ModelSession& s, const detail::Registered& r) {
  if (r.metadata.editing.revision != s.edit_revision)
    return fail_message("编辑状态已变化，请重新保存编辑并导出");
  if (!project::same_path(r.model, s.source_path)) return fail_message("模型源文件已发生变化");
  return {};
}

// An agent exports the saved state: its session holds only while the stored transform is still
// the one it was reserved with. A desktop session carries the page's own transform.
Status check_saved_transform(const ModelSession& s, const detail::Registered& r) {
  if (s.agent_folder && !detail::same_transform(r.metadata.transform, s.transform))
    return fail_message("编辑状态已变化，请重新保存编辑并导出");
  return {};
}

// Exactly `want` bytes of the encoded output at `offset`; a short file is an I/O error.
Result<std::string> read_encoded(const stdfs::path& path, uint64_t offset, uint64_t want) {
  std::string bytes(want, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  size_t got = 0;
  // pread may return less than asked, so the loop continues at offset + got. A return of 0 means
  // the file ended early and becomes an error, so callers never get a partly filled string.
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::io(n < 0 ? IoError::from_errno(err)
                                  : IoError::custom("failed to fill whole buffer")));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// An enum value may come as a plain string or as an object with one null member, so "spz" and
// {"spz": null} mean the same. Other shapes leave the text empty and reach the error.
Result<ModelFormat> model_format_from_json(const json::Value& v) {
  std::string text;
  if (v.is_string())
    text = v.as_string();
  else if (v.is_object() && v.size() == 1 && v.members().front().value.is_null())
    text = v.members().front().key;
  if (text == "ply") return ModelFormat::Ply;
  if (text == "compressedPly") return ModelFormat::CompressedPly;
  if (text == "spz") return ModelFormat::Spz;
  if (text == "sog") return ModelFormat::Sog;
  return fail_message(fmt::format(
      "unknown variant `{}`, expected one of `ply`, `compressedPly`, `spz`, `sog`", text));
}

std::string_view model_format_name(ModelFormat f) {
  switch (f) {
    case ModelFormat::Ply:
      return "ply";
    case ModelFormat::CompressedPly:
      return "compressedPly";
    case ModelFormat::Spz:
      return "spz";
    case ModelFormat::Sog:
      return "sog";
  }
  return "ply";
}

// The names are fixed per format, so a desktop export replaces the project's previous one of that
// format. Agent exports build their own names in publish_model.
std::string_view model_format_file(ModelFormat f) {
  switch (f) {
    case ModelFormat::Ply:
      return "edit.ply";
    case ModelFormat::CompressedPly:
      return "edit.compressed.ply";
    case ModelFormat::Spz:
      return "edit.spz";
    case ModelFormat::Sog:
      return "edit.sog";
  }
  return "edit.ply";
}

// Fills the session and makes it visible last, so model_session can't find it half set. The caller
// must already hold the export lock through s. On refusal the session stays uninstalled, and the
// lock returns when the caller drops s.
Status ExportController::install_model(const std::shared_ptr<ModelSession>& s,
                                       const std::string& project_id, const detail::Registered& r,
                                       uint64_t edit_revision,
                                       const splat::GaussianTransform& transform,
                                       ModelFormat format) {
  sweep_folder(r.folder);
  s->export_id = crypto::uuid_v4();
  s->source_path = r.model;
  s->project_folder = r.folder;
  s->encoded_path = r.folder / fmt::format(".quintavor-model-{}.encoded.tmp", s->export_id);
  s->project_id = project_id;
  s->edit_revision = edit_revision;
  s->transform = transform;
  s->format = format;
  std::lock_guard lock(model_mutex_);
  if (model_) return fail_message("已有导出正在进行");
  model_ = s;
  return {};
}

// Reserves a desktop export with the transform the page passes, not the stored one. The revision
// must equal the saved one, so unsaved or newer edits are refused here and not discovered after a
// long encode.
Result<std::string> ExportController::begin_model(const std::string& project_id,
                                                  const splat::GaussianTransform& given,
                                                  uint64_t edit_revision, ModelFormat format) {
  std::lock_guard session(preview_.session_lock());
  TZ_TRY(id, detail::project_uuid(project_id));
  // Only tried, never waited for: a second export gets an immediate refusal while the session lock
  // is held.
  if (!export_lock_.try_acquire()) return fail_message("已有导出正在进行");
  auto s = std::make_shared<ModelSession>(export_lock_);  // gives the lock back when dropped
  if (has_video() || has_html()) return fail_message("已有导出正在进行");
  TZ_TRY(r, detail::registered(id));
  if (edit_revision != r.metadata.editing.revision)
    return fail_message("编辑状态已变化，请重新保存编辑并导出");
  TZ_TRY(transform, given.validate());
  TZ_CHECK(install_model(s, id, r, edit_revision, transform, format));
  return s->export_id;
}

// Builds the edited view once per session. Locks are taken in the order operation_lock, file lock,
// encoding, view_lock here and in the later steps; a different order could deadlock.
// operation_lock is kept throughout, so the steps of one session don't overlap.
Result<json::Value> ExportController::prepare_model(const std::string& export_id) {
  TZ_TRY(s, model_session(export_id));
  std::lock_guard op(s->operation_lock);
  if (s->cancel.cancelled()) return fail(Error::cancelled());
  {
    // Held only for this test. Keeping encoding while waiting for the file lock would reverse the
    // order start_model uses.
    std::lock_guard enc(s->encoding);
    if (s->prepared) return fail_message("模型导出已经准备完成");
  }
  std::lock_guard files(preview_.file_lock());
  TZ_TRY(r, detail::registered(s->project_id));
  if (r.metadata.editing.revision != s->edit_revision)
    return fail_message("编辑状态已变化，请重新保存编辑并导出");
  TZ_CHECK(check_saved_transform(*s, r));
  if (!project::same_path(r.model, s->source_path)) return fail_message("模型源文件已发生变化");
  auto last = std::chrono::steady_clock::now();
  // A job that itself fails leaves the session for the page to retry or cancel; an error the
  // job answers ends it.
  bool job_failed = false;
  auto opened = presets::await_blocking(
      "model-export-prepare",
      [&]() -> Result<splat::EditedPlyView> {
        last = std::chrono::steady_clock::now();
        TZ_TRY(info, splat::inspect_gaussian_ply(s->source_path));
        TZ_TRY(editing, r.metadata.editing.validate(info.splat_count));
        TZ_TRY(mask, editor::revision_deletions(r.folder, editing));
        splat::EditFilter filter;
        filter.crop = editing.crop;
        filter.bitmap = std::move(mask);
        return splat::EditedPlyView::open(
            s->source_path, s->transform, filter,
            [&](uint64_t done, uint64_t total) {
              const auto now = std::chrono::steady_clock::now();
              // At most one event in 50 ms, but the final one always passes: 10 ms after an event,
              // 40 of 100 is skipped and 100 of 100 is sent.
              if (done != total && now - last < std::chrono::milliseconds(50)) return;
              last = now;
              json::Value p = json::Value::object();
              p.set("exportId", json::Value(s->export_id));
              p.set("projectId", json::Value(s->project_id));
              p.set("phase", json::Value("preparing"));
              p.set("progress",
                    json::Value(static_cast<double>(done) /
                                static_cast<double>(std::max<uint64_t>(total, 1)) * 100.0));
              emit("gaussian-model-export-progress", p);
            },
            s->cancel);
      },
      [&](const std::string& why) -> Result<splat::EditedPlyView> {
        job_failed = true;
        return fail_message(why);
      });
  if (!opened) {
    if (!job_failed) release_model(s->export_id);
    return std::unexpected(std::move(opened).error());
  }
  // The session isn't released here: cancel_model sets the flag before it waits for
  // operation_lock, and drops the session once this call returns.
  if (s->cancel.cancelled()) return fail(Error::cancelled());
  auto view = std::make_shared<splat::EditedPlyView>(std::move(*opened));
  std::lock_guard enc(s->encoding);
  // A set prepared marks the session as ready. Its size bounds source reads and the output limit,
  // and its count is what the finished file must match in publish_model.
  s->prepared = std::make_pair(view->output_length(), view->output_vertex_count());
  s->sh_bands = sh_bands_of(view->output_header());
  s->view = view;
  json::Value out = json::Value::object();
  out.set("exportId", json::Value(s->export_id));
  out.set("fileSize", json::Value(s->prepared->first));
  out.set("splatCount", json::Value(s->prepared->second));
  out.set("shBands", json::Value(static_cast<uint64_t>(s->sh_bands)));
  return out;
}

// Starts the encoding, once per session and only in the reserved format. For a compressed format
// it creates the output file and returns, and the page then sends the bytes through
// write_model_chunk. For PLY it writes the whole file before returning.
Result<std::string> ExportController::start_model(const std::string& export_id,
                                                  ModelFormat format) {
  TZ_TRY(s, model_session(export_id));
  std::lock_guard op(s->operation_lock);
  if (s->cancel.cancelled()) return fail(Error::cancelled());
  if (format != s->format) return fail_message("导出格式与预约不一致");
  std::lock_guard files(preview_.file_lock());
  TZ_TRY(r, detail::registered(s->project_id));
  TZ_CHECK(check_current(*s, r));
  TZ_CHECK(check_saved_transform(*s, r));
  std::shared_ptr<splat::EditedPlyView> view;
  {
    std::lock_guard enc(s->encoding);
    if (s->encoding_format) return fail_message("模型导出已开始");
    if (!s->prepared) return fail_message("模型导出尚未准备完成");
    if (!s->view) return fail_message("导出视图未就绪");
    {
      std::lock_guard v(s->view_lock);
      TZ_CHECK(s->view->check_source());
    }
    // The file is created before encoding_format is set, so a failed creation leaves the session
    // unstarted and the call can be repeated.
    if (format != ModelFormat::Ply) {
      auto fd = tz::fs::create_export(s->encoded_path);
      if (!fd) return std::unexpected(std::move(fd).error());
    }
    s->encoding_format = format;
    if (format != ModelFormat::Ply) return std::string(model_format_file(format));
    view = s->view;
  }
  // encoding is already released here, while operation_lock still keeps out chunk reads and
  // writes. The job takes view_lock itself, since the view is read throughout.
  TZ_CHECK(presets::await_blocking(
      "model-export-encoding",
      [&]() -> Status {
        auto last = std::chrono::steady_clock::now();
        std::lock_guard v(s->view_lock);
        return view->write_to(
            s->encoded_path,
            [&](double percent) {
              const auto now = std::chrono::steady_clock::now();
              if (percent < 100 && now - last < std::chrono::milliseconds(50)) return;
              last = now;
              json::Value p = json::Value::object();
              p.set("exportId", json::Value(s->export_id));
              p.set("projectId", json::Value(s->project_id));
              p.set("phase", json::Value("encoding"));
              p.set("progress", json::Value(percent));
              emit("gaussian-model-export-progress", p);
            },
            s->cancel);
      },
      [](const std::string& why) -> Status { return fail_message(why); }));
  std::lock_guard enc(s->encoding);
  // Set only after the full write succeeded. Until then written stays 0, which makes publish_model
  // refuse the output.
  s->written = s->prepared->first;
  return std::string("edit.ply");
}

// Serves two files: "source" is the edited PLY produced by the view on demand, and "output" is the
// encoded file, readable only up to the bytes written so far.
Result<std::string> ExportController::read_model_chunk(const Headers& headers) {
  auto export_id = detail::header_uuid(headers, "x-tremozin-export-id");
  if (!export_id) return fail_message("无效的模型导出令牌");
  TZ_TRY(s, model_session(*export_id));
  auto file = headers.find("x-tremozin-export-file");
  if (file == headers.end() || (file->second != "source" && file->second != "output"))
    return fail_message("无效的导出文件类型");
  auto offset = detail::header_number(headers, "x-tremozin-offset");
  if (!offset) return fail_message("无效的模型导出偏移");
  auto length = detail::header_number(headers, "x-tremozin-length");
  if (!length) return fail_message("导出分块长度超出限制");
  std::lock_guard op(s->operation_lock);
  if (s->cancel.cancelled()) return fail(Error::cancelled());
  std::lock_guard enc(s->encoding);
  if (!s->prepared) return fail_message("模型导出尚未准备完成");
  if (*length == 0 || *length > kMaxModelChunk) return fail_message("导出分块长度超出限制");
  const bool source = file->second == "source";
  const uint64_t available = source ? s->prepared->first : s->written;
  if (*offset > available) return fail_message("导出读取越界");
  // The last chunk is cut to what remains: with 10,500 bytes available, offset 10,000 and length
  // 1,000 give 500. An offset equal to the available size asks for 0 bytes, and one beyond it was
  // refused above.
  const uint64_t want = std::min(*length, available - *offset);
  if (source && !s->view) return fail_message("导出视图未就绪");
  // The read is one blocking job, with both locks held; a job that ends without an answer is a
  // plain message with its failure's text.
  return presets::await_blocking(
      kModelChunkReadJob,
      [&]() -> Result<std::string> {
        if (source) {
          std::lock_guard v(s->view_lock);
          return s->view->read(*offset, want, s->cancel);
        }
        return read_encoded(s->encoded_path, *offset, want);
      },
      presets::failure_message());
}

// Appends one chunk of the page's compressed output. Chunks must arrive in order without gaps or
// repeats: after 1,000 and 500 bytes the next offset has to be 1,500. The return value is the
// offset expected next.
Result<uint64_t> ExportController::write_model_chunk(const Headers& headers, std::string_view body,
                                                     bool raw) {
  auto export_id = detail::header_uuid(headers, "x-tremozin-export-id");
  if (!export_id) return fail_message("无效的模型导出令牌");
  TZ_TRY(s, model_session(*export_id));
  if (!raw || body.empty() || body.size() > kMaxModelChunk)
    return fail_message("导出必须使用不超过 1,024,000 字节的二进制分块");
  auto offset = detail::header_number(headers, "x-tremozin-offset");
  if (!offset) return fail_message("无效的模型导出偏移");
  std::lock_guard op(s->operation_lock);
  if (s->cancel.cancelled()) return fail(Error::cancelled());
  std::lock_guard enc(s->encoding);
  // PLY is refused because start_model writes that file itself.
  if (!s->encoding_format || *s->encoding_format == ModelFormat::Ply || !s->prepared)
    return fail_message("导出格式未就绪");
  if (*offset != s->written) return fail_message("模型导出分块顺序无效");
  if (saturating_add(s->written, body.size()) > output_limit(s->prepared->first))
    return fail_message("压缩输出超过安全大小限制");
  TZ_CHECK(presets::await_blocking(
      kModelChunkWriteJob,
      [&] { return fs::write_piece_at(s->encoded_path, s->written, body, false); },
      presets::failure_message()));
  // Advanced only after a successful write, so a failed chunk can be sent again at the same
  // offset.
  s->written += body.size();
  return s->written;
}

// Checks the finished file and moves it to its final name. complete_model calls it with
// operation_lock and the file lock held, after comparing the session with the project's current
// state.
Result<json::Value> ExportController::publish_model(ModelSession& s,
                                                    const std::optional<json::Value>& validation) {
  if (s.cancel.cancelled()) return fail(Error::cancelled());
  std::lock_guard enc(s.encoding);
  if (!s.prepared) return fail_message("模型导出尚未准备完成");
  if (!s.encoding_format) return fail_message("导出格式未就绪");
  if (s.view) {
    std::lock_guard v(s.view_lock);
    TZ_CHECK(s.view->check_source());
  }
  // The compressed formats can't be parsed here, so the page reads its output back and reports
  // count and bands, as an object or as a two-element array in that order. They must equal the
  // values stored by prepare_model. A PLY is inspected directly.
  if (*s.encoding_format != ModelFormat::Ply) {
    if (!validation) return fail_message("缺少模型回读校验结果");
    const json::Value* count = nullptr;
    const json::Value* bands = nullptr;
    if (validation->is_array() && validation->size() == 2) {
      count = &validation->items()[0];
      bands = &validation->items()[1];
    } else if (validation->is_object()) {
      for (const auto& m : validation->members())
        if (m.key != "splatCount" && m.key != "shBands")
          return fail_message(
              fmt::format("unknown field `{}`, expected `splatCount` or `shBands`", m.key));
      count = validation->find("splatCount");
      bands = validation->find("shBands");
    }
    if (!count || !bands || count->type() != json::Type::UInt || bands->type() != json::Type::UInt)
      return fail_message("invalid validation: expected {\"splatCount\", \"shBands\"}");
    if (count->as_uint() != s.prepared->second || bands->as_uint() != s.sh_bands)
      return fail_message("导出回读校验失败：Gaussian 数量或 SH 阶数发生变化");
  } else {
    TZ_TRY(info, splat::inspect_gaussian_ply(s.encoded_path));
    if (info.file_size != s.prepared->first || info.splat_count != s.prepared->second)
      return fail_message("PLY 输出校验失败");
  }
  if (s.written == 0) return fail_message("模型输出不完整");
  struct stat st {};
  if (::stat(s.encoded_path.c_str(), &st) != 0) return fail_errno(errno);
  // Compares the size on disk with the bytes accepted, so a file truncated or extended in the
  // meantime isn't published.
  if (static_cast<uint64_t>(st.st_size) != s.written) return fail_message("模型输出不完整");
  // The last point at which a cancel still leaves the project folder's published files untouched.
  if (s.cancel.cancelled()) return fail(Error::cancelled());
  stdfs::path target;
  if (s.agent_folder) {
    // A name of its own that nothing may hold yet: the file is moved there, never over anything.
    TZ_TRY(folder, mcp_directory(s.project_folder, true));
    target = folder / fmt::format("mcp-{}.{}", s.export_id, s.agent_extension);
    if (::renameat2(AT_FDCWD, s.encoded_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
        0)
      return fail_errno(errno);
    // Syncing the folder makes the new name durable. Its result is ignored because the file has
    // already been moved and a failure answer would be misleading.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  } else {
    target = s.project_folder / std::string(model_format_file(*s.encoding_format));
    // Replaces an earlier export of the same name in one step, unlike the agent branch, which
    // refuses an existing name.
    TZ_CHECK(fs::atomic_replace_file(s.encoded_path, target));
  }
  json::Value out = json::Value::object();
  out.set("path", json::Value(editor::preview_client_path(target)));
  out.set("fileSize", json::Value(static_cast<uint64_t>(st.st_size)));
  out.set("splatCount", json::Value(s.prepared->second));
  out.set("format", json::Value(std::string(model_format_name(*s.encoding_format))));
  return out;
}

// Publishes the output and, for an agent session, reports the outcome. The work sits in a lambda
// so that operation_lock and the file lock are released before the agent calls at the end. A
// failure keeps the session, so completing can be retried.
Result<json::Value> ExportController::complete_model(const std::string& export_id,
                                                     const std::optional<json::Value>& validation) {
  TZ_TRY(s, model_session(export_id));
  // An agent's job is told outside the preview's locks: its own lock comes before them.
  AgentSessions* agents = nullptr;
  auto published = [&]() -> Result<json::Value> {
    std::lock_guard op(s->operation_lock);
    if (s->cancel.cancelled()) return fail(Error::cancelled());
    if (s->agent_folder) {
      {
        std::lock_guard lock(agents_mutex_);
        agents = agents_;
      }
      // From here cancel_model refuses, so a cancel can't be accepted for a file that is about to
      // appear.
      s->publishing = true;
      if (agents) {
        // When the claim is refused, agents is cleared so that the end of the function doesn't
        // report a publishing failure for a job that never began publishing.
        if (auto claimed = agents->publishing(s->export_id); !claimed) {
          s->publishing = false;
          agents = nullptr;
          return std::unexpected(std::move(claimed).error());
        }
      }
    }
    auto out = [&]() -> Result<json::Value> {
      std::lock_guard files(preview_.file_lock());
      TZ_TRY(r, detail::registered(s->project_id));
      TZ_CHECK(check_current(*s, r));
      TZ_CHECK(check_saved_transform(*s, r));
      // For a desktop session the flag is raised only now, after the checks, so a cancel is still
      // accepted until this point.
      s->publishing = true;
      return publish_model(*s, validation);
    }();
    if (!out) {
      s->publishing = false;
      return out;
    }
    release_model(s->export_id);
    return out;
  }();
  if (agents) {
    if (published)
      agents->published(s->export_id, *published);
    else
      agents->publish_failed(s->export_id, published.error());
  }
  return published;
}

// Reserves an export of the saved state for an agent: transform and revision come from the project
// record, not from the caller. It is refused while an edit save is pending, since the record would
// then be about to change.
Result<AgentReservation> ExportController::begin_agent_model(const std::string& project_id,
                                                             ModelFormat format,
                                                             std::string_view extension) {
  std::lock_guard session(preview_.session_lock());
  TZ_TRY(id, detail::project_uuid(project_id));
  if (preview_.has_edit_save_for(id)) return fail_message("编辑状态已变化，请重新保存编辑并导出");
  if (!export_lock_.try_acquire()) return fail_message("已有导出正在进行");
  auto s = std::make_shared<ModelSession>(export_lock_);  // gives the lock back when dropped
  if (has_video() || has_html() || has_model()) return fail_message("已有导出正在进行");
  TZ_TRY(r, detail::registered(id));
  TZ_TRY(folder, mcp_directory(r.folder, false));
  TZ_TRY(transform, r.metadata.transform.validate());
  // A set agent_folder is what marks an agent session: check_saved_transform then compares the
  // stored transform, and publish_model uses a name of its own.
  s->agent_folder = folder;
  s->agent_extension = std::string(extension);
  TZ_CHECK(install_model(s, id, r, r.metadata.editing.revision, transform, format));
  return AgentReservation{s->export_id, transform, s->edit_revision};
}

// An unknown or malformed token counts as success, since there is nothing left to stop.
// model_mutex_ is released before the wait on operation_lock, so a long operation doesn't block
// others who need the mutex.
Status ExportController::cancel_model(const std::string& export_id) {
  std::shared_ptr<ModelSession> s;
  {
    auto id = json::parse_uuid(export_id);
    std::lock_guard lock(model_mutex_);
    if (!id || !model_ || model_->export_id != *id) return {};
    s = model_;
  }
  if (s->publishing) return fail_message(std::string(kPublishingRefusal));
  // The flag must be set before waiting for operation_lock: a running step sees it and ends early.
  // In the other order this call would wait for the whole step. The session is released only once
  // no step is using it.
  s->cancel.cancel();
  std::lock_guard op(s->operation_lock);
  release_model(s->export_id);
  return {};
}

}  // namespace tz::app::exports
