/*
 * Records which sparse model the mapper recovery adopted and later hands that model back if it
 * still matches. Saving runs the preparation on the blocking pool, where the model folder is
 * checked, assessed again and hashed file by file, and then writes the JSON record atomically.
 * Reading goes the other way: it parses the record, resolves the folder through the same path
 * check, hashes the files again and repeats the assessment. A mismatch at one of these steps is an
 * error, while a missing record is an ordinary empty result.
 */
#include "engines/colmap/mapper/mapper_selection_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"

namespace tz::engines::initialization_selection {

namespace {

constexpr const char* kModelFiles[] = {"cameras.bin", "images.bin", "points3D.bin"};
constexpr size_t kHashChunk = 131072;
constexpr uint64_t kRecordLimit = 16384;

// Symbolic links are not followed, so the type checks built on this refuse a link even when its
// target has the right type.
Result<struct stat> lstat_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

}  // namespace

constexpr auto kModelFile = json::record<ModelFile>(
    "ModelFile", json::refuse_unknown | json::array_form, json::field("name", &ModelFile::name),
    json::field("bytes", &ModelFile::bytes), json::field("sha256", &ModelFile::sha256));
TZ_JSON_RECORD(ModelFile, kModelFile)

// A selection names exactly the three files of a sparse model.
json::Value write_model_files(const std::vector<ModelFile>& files) {
  return json::encode(files);
}
// The count is checked during decoding because read() later indexes files 0 to 2 directly.
Result<std::vector<ModelFile>> read_model_files(const json::Value& v) {
  TZ_TRY(files, json::decode<std::vector<ModelFile>>(v));
  if (files.size() != 3)
    return fail(json::error_at(
        fmt::format("invalid length {}, expected 3 model files", files.size()), v.pos));
  return files;
}

constexpr auto kSelection = json::record<Selection>(
    "Selection", json::refuse_unknown | json::array_form,
    json::field("version", &Selection::version), json::field("model", &Selection::model),
    json::field("files", &Selection::files, json::required,
                json::codec(&write_model_files, &read_model_files)));
TZ_JSON_RECORD(Selection, kSelection)

Status check_cancel(const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

// Accepts a single folder name, so a name from the record cannot lead out of the output folder:
// "0" passes, while "", "..", "a/b" and "C:0" are refused. Both the output and the model folder
// must be real directories.
Result<stdfs::path> model_path(const stdfs::path& output, std::string_view name) {
  const stdfs::path rel(name);
  const bool single = !name.empty() && name.find_first_of("/:\\") == std::string_view::npos &&
                      name != "." && name != "..";
  if (!single) return fail_message("Invalid selected Mapper initialization path");
  TZ_TRY(out_st, lstat_of(output));
  if (!S_ISDIR(out_st.st_mode)) return fail(Error::unsupported_path(output));
  const stdfs::path dir = output / rel;
  TZ_TRY(dir_st, lstat_of(dir));
  if (!S_ISDIR(dir_st.st_mode)) return fail(Error::unsupported_path(dir));
  return dir;
}

// Hashes one file in chunks while counting its bytes, with a stat before and after to notice a
// change in between. Cancellation is checked before each chunk.
Result<ModelFile> fingerprint(const stdfs::path& dir, std::string_view name,
                              const CancellationToken& cancel) {
  TZ_CHECK(check_cancel(cancel));
  const stdfs::path file = dir / name;
  TZ_TRY(before, lstat_of(file));
  if (!S_ISREG(before.st_mode)) return fail(Error::unsupported_path(file));
  TZ_TRY(fd, fs::open(file, O_RDONLY));
  crypto::Sha256 digest;
  std::vector<char> buffer(kHashChunk);
  uint64_t total = 0;
  while (true) {
    TZ_CHECK(check_cancel(cancel));
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    if (__builtin_add_overflow(total, static_cast<uint64_t>(n), &total))
      return fail_message("Selected Mapper initialization file is too large");
    digest.update(buffer.data(), static_cast<size_t>(n));
  }
  TZ_TRY(after, lstat_of(file));
  // The byte count must equal both sizes, and the modification time must agree to the nanosecond.
  // A file of 1000 bytes that grows to 1200 during the read gives a total of 1200 against a first
  // size of 1000 and is refused.
  const bool same = S_ISREG(after.st_mode) && static_cast<uint64_t>(before.st_size) == total &&
                    static_cast<uint64_t>(after.st_size) == total &&
                    before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                    before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  if (!same) return fail_message("Selected Mapper initialization changed during validation");
  return ModelFile{std::string(name), total, digest.finish_hex()};
}

Result<Selection> prepare(const stdfs::path& output, const ModelAssessment& selected,
                          const CancellationToken& cancel) {
  TZ_CHECK(check_cancel(cancel));
  if (!selected.cameras_valid)
    return fail_message("Invalid Mapper initialization cannot be selected");
  const stdfs::path rel = selected.path.lexically_relative(output);
  const std::string name = rel.string();
  // With output "/out", the model "/out/0" gives the name "0", while "/other/0" gives "../other/0"
  // and is refused. Deeper paths such as "a/b" and the output folder itself, ".", pass here but
  // fail in model_path().
  bool inside = !rel.empty() && *rel.begin() != "..";
  // A path-prefix strip: the assessed folder must be written with the output folder in front.
  auto o = output.begin();
  auto p = selected.path.begin();
  for (; o != output.end(); ++o, ++p)
    if (!o->empty() && (p == selected.path.end() || *p != *o)) inside = false;
  if (!inside || !utf8::valid(name)) return fail(Error::unsupported_path(selected.path));
  TZ_TRY(dir, model_path(output, name));
  // The model is assessed again from disk, so the record describes what is there now; differing
  // image or point counts mean it is no longer the model that was chosen.
  TZ_TRY(again, assess_model(dir, cancel));
  if (!again) return fail_message("Selected Mapper initialization model is empty");
  if (!again->cameras_valid || again->registered_images != selected.registered_images ||
      again->points != selected.points)
    return fail_message("Selected Mapper initialization changed before admission");
  Selection s;
  s.model = name;
  // The order of kModelFiles becomes the order in the record, and read() compares by position.
  for (const char* file : kModelFiles) {
    TZ_TRY(f, fingerprint(dir, file, cancel));
    s.files.push_back(std::move(f));
  }
  return s;
}

Status save(const stdfs::path& output, const ModelAssessment& selected,
            const CancellationToken& cancel) {
  // The job captures copies, so it does not depend on the caller's references while it runs on
  // another thread.
  TZ_TRY(prepared, presets::await_blocking(
                       "mapper-selection",
                       [output, selected, cancel] { return prepare(output, selected, cancel); },
                       presets::failure_message("Mapper selection validation failed: ")));
  TZ_CHECK(check_cancel(cancel));
  TZ_CHECK(fs::atomic_write_json(output / kRecordFile, prepared.to_json()));
  return check_cancel(cancel);
}

// Gives none when the record does not exist; other failures, a damaged record included, are
// returned as errors so that the caller can tell them apart.
Result<std::optional<stdfs::path>> read(const stdfs::path& output) {
  const stdfs::path record = output / kRecordFile;
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<stdfs::path>{};
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kRecordLimit)
    return fail(Error::unsupported_path(record));
  TZ_TRY(fd, fs::open(record, O_RDONLY));
  std::string text;
  char buffer[4096];
  // The limit is enforced again while reading, since the file may grow after the size check; text
  // stops at 20480 bytes at most, 16384 plus one 4096-byte buffer.
  while (text.size() <= kRecordLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kRecordLimit)
    return fail_message("Mapper initialization selection record is too large");
  auto parsed = json::from_text<Selection>(text);
  if (!parsed) {
    const Error& e = parsed.error();
    // Decoding errors of another kind are turned into JSON errors, so a parse failure reaches the
    // caller as one kind.
    if (e.is(Error::Kind::Json)) return fail(e);
    return fail(Error::json(e.text() ? *e.text() : e.display()));
  }
  if (parsed->version != 1)
    return fail_message("Unsupported Mapper initialization selection version");
  TZ_TRY(dir, model_path(output, parsed->model));
  // This function takes no cancellation token, and the helpers need one, so they get one that
  // nobody cancels.
  CancellationToken never;
  for (size_t i = 0; i < 3; ++i) {
    TZ_TRY(f, fingerprint(dir, kModelFiles[i], never));
    // Name, size and hash must all agree, so files listed in another order are refused too.
    if (!(f == parsed->files[i]))
      return fail_message("Selected Mapper initialization identity no longer matches");
  }
  TZ_TRY(assessed, assess_model(dir, never));
  if (!assessed || !assessed->cameras_valid)
    return fail_message("Selected Mapper initialization is no longer valid");
  return std::optional<stdfs::path>{dir};
}

}  // namespace tz::engines::initialization_selection
