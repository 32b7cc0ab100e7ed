#include "pipeline/roads/reshoot/entry/novelty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "core/files/fs.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "presets/await_blocking.h"
#include "project/store/manager.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kChunk = 262144;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// One read of up to `n` bytes at `offset`; 0 only at the end of the file. Reading at an offset
// leaves the descriptor's own position alone, so an open capture file can be read again.
Result<size_t> read_at(int fd, const stdfs::path& path, char* buffer, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fs::fail_at(path, errno);
  }
}

// A source-side file, opened by its recorded name (links followed, as the comparison has always
// treated them); O_NONBLOCK so a FIFO put there cannot hold the check.
Result<fs::Fd> open_file(const stdfs::path& path) {
  auto fd = fs::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fs::fail_at(path, fd.error());
  return std::move(*fd);
}

Result<struct stat> stat_of(int fd, const stdfs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::fail_at(path, errno);
  return st;
}

// One open file and the name it is reported by.
struct Open {
  int fd;
  const stdfs::path& name;
};

bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool lies_under(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::unexpected<Error> repeated() {
  return fail_message(std::string(kRepeatedMaterial));
}

}  // namespace

uint64_t fnv1a(uint64_t state, std::string_view bytes) {
  for (unsigned char c : bytes) {
    state ^= c;
    state *= kFnvPrime;
  }
  return state;
}

namespace {

Result<FileFingerprint> fingerprint_of(Open f) {
  TZ_TRY(st, stat_of(f.fd, f.name));
  FileFingerprint out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.fnv1a = kFnvOffsetBasis;
  std::vector<char> buffer(kChunk);
  for (uint64_t offset = 0;;) {
    TZ_TRY(n, read_at(f.fd, f.name, buffer.data(), buffer.size(), offset));
    if (n == 0) break;
    out.fnv1a = fnv1a(out.fnv1a, std::string_view(buffer.data(), n));
    offset += n;
  }
  return out;
}

// Whether two open files are regular files with identical bytes.
Result<bool> same_content(Open a, Open b) {
  TZ_TRY(sa, stat_of(a.fd, a.name));
  TZ_TRY(sb, stat_of(b.fd, b.name));
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> ba(kChunk), bb(kChunk);
  for (uint64_t offset = 0;;) {
    TZ_TRY(na, read_at(a.fd, a.name, ba.data(), ba.size(), offset));
    TZ_TRY(nb, read_at(b.fd, b.name, bb.data(), bb.size(), offset));
    if (na != nb || std::string_view(ba.data(), na) != std::string_view(bb.data(), nb))
      return false;
    if (na == 0) return true;
    offset += na;
  }
}

// A source-side regular file, open; none when the name holds no regular file (any more).
Result<std::optional<fs::Fd>> open_regular(const stdfs::path& path) {
  if (!regular_file(path)) return std::optional<fs::Fd>();
  TZ_TRY(fd, open_file(path));
  TZ_TRY(st, stat_of(fd.get(), path));
  if (!S_ISREG(st.st_mode)) return std::optional<fs::Fd>();
  return std::optional<fs::Fd>(std::move(fd));
}

}  // namespace

Result<FileFingerprint> file_fingerprint(const stdfs::path& path) {
  TZ_TRY(fd, open_file(path));
  return fingerprint_of({fd.get(), path});
}

Result<bool> files_have_same_content(const stdfs::path& a, const stdfs::path& b) {
  if (!regular_file(a) || !regular_file(b)) return false;
  TZ_TRY(fa, open_file(a));
  TZ_TRY(fb, open_file(b));
  return same_content({fa.get(), a}, {fb.get(), b});
}

namespace {

Result<std::vector<stdfs::path>> list_on_pool(const stdfs::path& folder) {
  return presets::await_blocking(
      "", [folder] { return media::list_images(folder); },
      presets::failure_message("比较补拍素材失败："));
}

// The known files of the source side indexed by fingerprint (several may share one).
class KnownFiles {
 public:
  Status add(const stdfs::path& p) {
    TZ_TRY(f, file_fingerprint(p));
    index_[{f.size, f.fnv1a}].push_back(p);
    return {};
  }
  Status add_folder(const stdfs::path& folder) {
    TZ_TRY(listed, list_on_pool(folder));
    for (const stdfs::path& p : listed) TZ_CHECK(add(p));
    return {};
  }
  bool empty() const { return index_.empty(); }
  // Whether the open file has the bytes of a known one: its fingerprint first, bytes only where
  // the fingerprints agree.
  Result<bool> holds(Open f) const {
    TZ_TRY(print, fingerprint_of(f));
    auto it = index_.find({print.size, print.fnv1a});
    if (it == index_.end()) return false;
    for (const stdfs::path& candidate : it->second) {
      TZ_TRY(known, open_regular(candidate));
      if (!known) continue;
      TZ_TRY(same, same_content({known->get(), candidate}, f));
      if (same) return true;
    }
    return false;
  }

 private:
  std::map<std::pair<uint64_t, uint64_t>, std::vector<stdfs::path>> index_;
};

Result<fs::OpenedInput> open_capture(const CaptureOpen& open, const stdfs::path& p) {
  if (open) return open(p);
  return open_outside_input(std::nullopt, p);
}

// Each image opened once by `open`; refused when it lies inside the project or has the bytes of
// a known file.
Status check_images(const std::optional<stdfs::path>& canonical_project, const KnownFiles& known,
                    const std::vector<stdfs::path>& images, const CaptureOpen& open) {
  for (const stdfs::path& image : images) {
    TZ_TRY(opened, open_capture(open, image));
    if (canonical_project && lies_under(opened.canonical(), *canonical_project)) return repeated();
    if (known.empty()) continue;
    TZ_TRY(shared, known.holds({opened.fd(), image}));
    if (shared) return repeated();
  }
  return {};
}

// The known images a new photo may not repeat: the images of every material folder, every
// listed image, the prepared frames and, with `files`, every material that is a file.
Result<KnownFiles> known_images(const stdfs::path& source_project, const SourceMaterials& materials,
                                bool files) {
  KnownFiles known;
  for (const stdfs::path& m : materials.paths) {
    if (folder(m))
      TZ_CHECK(known.add_folder(m));
    else if (files && regular_file(m))
      TZ_CHECK(known.add(m));
  }
  for (const stdfs::path& image : materials.images)
    if (regular_file(image)) TZ_CHECK(known.add(image));
  const stdfs::path prepared = source_project / "work" / "frames";
  if (folder(prepared)) TZ_CHECK(known.add_folder(prepared));
  return known;
}

void add_unique(std::vector<stdfs::path>& to, const stdfs::path& p) {
  if (p.empty() || std::find(to.begin(), to.end(), p) != to.end()) return;
  to.push_back(p);
}

}  // namespace

Result<bool> image_sequences_share_content(const stdfs::path& a, const stdfs::path& b) {
  if (!folder(a) || !folder(b)) return false;
  KnownFiles known;
  TZ_CHECK(known.add_folder(a));
  TZ_TRY(lb, list_on_pool(b));
  for (const stdfs::path& p : lb) {
    TZ_TRY(fd, open_regular(p));
    if (!fd) continue;
    TZ_TRY(shared, known.holds({fd->get(), p}));
    if (shared) return true;
  }
  return false;
}

Result<SourceMaterials> source_materials(const stdfs::path& source_project,
                                         const project::ProjectMetadata& metadata) {
  SourceMaterials out;
  add_unique(out.paths, metadata.source_path);
  const stdfs::path state_json = source_project / "state.json";
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(state_json, ec))) return out;
  TZ_TRY(state, project::ProjectManager::read_state(state_json));
  TZ_TRY(checkpoint, input_checkpoint_of(state));
  if (!checkpoint || checkpoint->request.mode != GenerationInputs::Mode::Materials) return out;
  for (const MaterialInput& item : checkpoint->request.items) {
    const InputSource& s = item.source;
    if (s.kind == InputSource::Kind::Images)
      for (const stdfs::path& p : s.paths) add_unique(out.images, p);
    else
      add_unique(out.paths, s.path);
  }
  return out;
}

Status ensure_reshoot_images_are_new(const stdfs::path& source_project,
                                     const SourceMaterials& materials,
                                     const std::vector<stdfs::path>& images,
                                     const CaptureOpen& open) {
  TZ_TRY(known, known_images(source_project, materials, true));
  return check_images(canonical_or_none(source_project), known, images, open);
}

Status ensure_reshoot_input_is_new(const stdfs::path& source_project,
                                   const SourceMaterials& materials, const stdfs::path& input,
                                   bool input_is_folder, const CaptureOpen& open) {
  const auto canonical_project = canonical_or_none(source_project);
  if (input_is_folder) {
    const auto canonical_input = canonical_or_none(input);
    if (canonical_input && canonical_project && lies_under(*canonical_input, *canonical_project))
      return repeated();
    if (!folder(input)) return {};
    TZ_TRY(known, known_images(source_project, materials, false));
    TZ_TRY(listed, list_on_pool(input));
    return check_images(canonical_project, known, listed, open);
  }
  // The video is opened once; its place and its bytes are those of the open file.
  TZ_TRY(video, open_capture(open, input));
  if (canonical_project && lies_under(video.canonical(), *canonical_project)) return repeated();
  for (const stdfs::path& m : materials.paths) {
    TZ_TRY(known, open_regular(m));
    if (!known) continue;
    TZ_TRY(same, same_content({known->get(), m}, {video.fd(), input}));
    if (same) return repeated();
  }
  return {};
}

}  // namespace tz::pipeline::reshoot_runner
