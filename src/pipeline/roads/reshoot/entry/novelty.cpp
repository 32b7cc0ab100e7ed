#include "pipeline/roads/reshoot/entry/novelty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "core/files/fs.h"
#include "media/images/image_sequence.h"
#include "presets/config_scope.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kChunk = 262144;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// One read of up to `n` bytes; 0 only at the end of the file.
Result<size_t> read_once(int fd, const stdfs::path& path, char* buffer, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fs::fail_at(path, errno);
  }
}

Result<fs::Fd> open_file(const stdfs::path& path) {
  auto fd = fs::open(path, O_RDONLY);
  if (!fd) return fs::fail_at(path, fd.error());
  return std::move(*fd);
}

Result<uint64_t> file_size(int fd, const stdfs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::fail_at(path, errno);
  return static_cast<uint64_t>(st.st_size);
}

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

Result<FileFingerprint> file_fingerprint(const stdfs::path& path) {
  TZ_TRY(fd, open_file(path));
  FileFingerprint out;
  TZ_TRY(size, file_size(fd.get(), path));
  out.size = size;
  out.fnv1a = kFnvOffsetBasis;
  std::vector<char> buffer(kChunk);
  while (true) {
    TZ_TRY(n, read_once(fd.get(), path, buffer.data(), buffer.size()));
    if (n == 0) break;
    out.fnv1a = fnv1a(out.fnv1a, std::string_view(buffer.data(), n));
  }
  return out;
}

Result<bool> files_have_same_content(const stdfs::path& a, const stdfs::path& b) {
  if (!regular_file(a) || !regular_file(b)) return false;
  TZ_TRY(fa, open_file(a));
  TZ_TRY(fb, open_file(b));
  TZ_TRY(size_a, file_size(fa.get(), a));
  TZ_TRY(size_b, file_size(fb.get(), b));
  if (size_a != size_b) return false;
  std::vector<char> ba(kChunk), bb(kChunk);
  while (true) {
    TZ_TRY(na, read_once(fa.get(), a, ba.data(), ba.size()));
    TZ_TRY(nb, read_once(fb.get(), b, bb.data(), bb.size()));
    if (na != nb || std::string_view(ba.data(), na) != std::string_view(bb.data(), nb))
      return false;
    if (na == 0) return true;
  }
}

namespace {

// Whether any of `files` has the bytes of one of `known`: fingerprints first, bytes only where
// those agree.
Result<bool> lists_share_content(const std::vector<stdfs::path>& known,
                                 const std::vector<stdfs::path>& files) {
  std::map<std::pair<uint64_t, uint64_t>, std::vector<const stdfs::path*>> index;
  for (const stdfs::path& p : known) {
    TZ_TRY(f, file_fingerprint(p));
    index[{f.size, f.fnv1a}].push_back(&p);
  }
  for (const stdfs::path& p : files) {
    if (!regular_file(p)) continue;
    TZ_TRY(f, file_fingerprint(p));
    auto it = index.find({f.size, f.fnv1a});
    if (it == index.end()) continue;
    for (const stdfs::path* candidate : it->second) {
      TZ_TRY(same, files_have_same_content(*candidate, p));
      if (same) return true;
    }
  }
  return false;
}

Result<std::vector<stdfs::path>> list_on_pool(const stdfs::path& folder) {
  try {
    return presets::spawn_pipeline_blocking([folder] { return media::list_images(folder); }).get();
  } catch (const std::exception& e) {
    return fail_message(std::string("比较补拍素材失败：") + e.what());
  }
}

}  // namespace

Result<bool> image_sequences_share_content(const stdfs::path& a, const stdfs::path& b) {
  if (!folder(a) || !folder(b)) return false;
  TZ_TRY(la, list_on_pool(a));
  TZ_TRY(lb, list_on_pool(b));
  return lists_share_content(la, lb);
}

Status ensure_reshoot_images_are_new(const stdfs::path& source_project,
                                     const stdfs::path& source_material,
                                     const std::vector<stdfs::path>& images) {
  const auto canonical_project = canonical_or_none(source_project);
  for (const stdfs::path& image : images) {
    const auto canonical = canonical_or_none(image);
    if (canonical && canonical_project && lies_under(*canonical, *canonical_project))
      return repeated();
  }
  for (const stdfs::path& known : {source_material, source_project / "work" / "frames"}) {
    if (!folder(known)) continue;
    TZ_TRY(listed, list_on_pool(known));
    TZ_TRY(shared, lists_share_content(listed, images));
    if (shared) return repeated();
  }
  if (regular_file(source_material))
    for (const stdfs::path& image : images) {
      TZ_TRY(same, files_have_same_content(source_material, image));
      if (same) return repeated();
    }
  return {};
}

Status ensure_reshoot_input_is_new(const stdfs::path& source_project,
                                   const stdfs::path& source_material, const stdfs::path& input,
                                   bool input_is_folder) {
  const auto canonical_input = canonical_or_none(input);
  const auto canonical_project = canonical_or_none(source_project);
  if (canonical_input && canonical_project && lies_under(*canonical_input, *canonical_project))
    return repeated();
  if (input_is_folder) {
    if (folder(source_material)) {
      TZ_TRY(shared, image_sequences_share_content(source_material, input));
      if (shared) return repeated();
    }
    const stdfs::path prepared = source_project / "work" / "frames";
    if (folder(prepared)) {
      TZ_TRY(shared, image_sequences_share_content(prepared, input));
      if (shared) return repeated();
    }
    return {};
  }
  if (regular_file(source_material)) {
    TZ_TRY(same, files_have_same_content(source_material, input));
    if (same) return repeated();
  }
  return {};
}

}  // namespace tz::pipeline::reshoot_runner
