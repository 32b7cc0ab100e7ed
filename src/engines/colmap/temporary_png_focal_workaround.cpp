/*
 * Works out explicit pinhole parameters for one PNG from its XMP focal data, for use only with a
 * COLMAP build recognised as affected. detect_selected drives it: the extraction settings are
 * filtered first, then the image is chosen and the build records are compared, then COLMAP's own
 * banner is read, and last the PNG is parsed and hashed. Answers about a runtime are kept in a
 * process-wide map guarded by one mutex. A check that fails or cannot be completed ends in an
 * empty result, meaning no override, rather than an error. Files are checked for changes around
 * the reading, so the digest in the result belongs to the bytes that were examined.
 */
#include "engines/colmap/temporary_png_focal_workaround.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "image/codecs/png_chunks.h"
#include "image/metadata/xmp.h"
#include "media/images/sfm_derivatives.h"
#include "media/video/probe.h"

namespace tz::engines::temporary_png_focal_workaround {
namespace {

namespace png = image::png;

// A longer build record is refused rather than cut, and the limit also bounds what is hashed into
// the runtime identity.
constexpr uint64_t kRecordCap = 65536;
constexpr std::string_view kTiffNs = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view kExifNs = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// At most cap + 1 bytes of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_capped(const stdfs::path& p, uint64_t cap) {
  auto fd = fs::open(p, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  // The loop goes on until the size passes cap, and the last read may carry it past by up to one
  // buffer. Callers therefore test for a size above cap to tell a file that is too long from one
  // that fits exactly.
  while (out.size() <= cap) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The folder two levels above the program: /opt/engine/bin/colmap gives /opt/engine. A bare name,
// bin/colmap and /colmap give nothing, because they have no such folder.
std::optional<stdfs::path> engine_root(const stdfs::path& colmap) {
  if (!colmap.has_parent_path()) return std::nullopt;
  stdfs::path parent = colmap.parent_path();
  if (!parent.has_parent_path() || parent.parent_path() == parent) return std::nullopt;
  return parent.parent_path();
}

// Accepts null, so the result of a lookup can be passed in directly and a missing key simply does
// not match.
bool is_string(const json::Value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

// The predicate sees one object at a time, so conditions joined inside it must hold for the same
// element.
bool has_element(const json::Value* arr, auto pred) {
  if (!arr || !arr->is_array()) return false;
  for (const auto& e : arr->items())
    if (e.is_object() && pred(e)) return true;
  return false;
}

// Compares the open descriptor, not the path, with the size and time taken before hashing. A file
// written to in the meantime then fails the comparison instead of yielding a digest of mixed
// content.
bool stat_same(int fd, uint64_t size, const struct timespec& mtime) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_size) == size && st.st_mtim.tv_sec == mtime.tv_sec &&
         st.st_mtim.tv_nsec == mtime.tv_nsec;
}

// Reads by explicit offset from the start, so the result does not depend on the descriptor's
// current position and leaves that position alone.
std::optional<std::string> hash_fd(int fd) {
  crypto::Sha256 h;
  std::string buf(65536, '\0');
  uint64_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return h.finish_hex();
}

std::optional<uint32_t> decimal_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the input is. 4294967295 passes and 4294967296 is
    // refused.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A plain relative name: no root, no "." or ".." components, no empty components.
bool plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The comparison includes the end position so that a trailing slash is seen as an empty last
  // component: for "a/" the second round starts at 2, finds nothing and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Backslashes are turned into slashes first, so the component check also catches "..\\x".
// Surrounding white space is refused, not trimmed, since a trimmed name could point to a different
// file.
std::optional<std::string> check_name(std::string name) {
  for (auto& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || !utf8::valid(name) || utf8::trim(name) != name) return std::nullopt;
  for (char c : name)
    if (c == '\0' || c == '\n' || c == '\r' || c == ':') return std::nullopt;
  if (!plain_relative(name)) return std::nullopt;
  return name;
}

bool ext_is_png(const stdfs::path& p) {
  std::string ext = p.extension().string();
  return utf8::ascii_lower(ext) == ".png";
}

// Step D of the XMP walk as a handler.
struct FieldWalk final : image::xml::Handler {
  // Values by the short keys of field_key, trimmed. It is moved out by xmp_fields once the walk
  // has been accepted.
  std::map<std::string, std::string> fields;
  int depth = 0;
  bool top_seen = false, rdf_seen = false, description_seen = false;
  int description_depth = -1;  // depth of the description element while it is open
  // Depth of the field element being read, or -1 outside one; its text gathers in property_text
  // until the element ends.
  int property_depth = -1;
  std::string property_key, property_text;
  bool failed = false;

  // The same field may appear twice, as attribute and as element, only when both trimmed values
  // agree. A value with an ampersand is refused, so leftover entity text is not taken as data.
  bool store(const std::string& key, std::string_view value) {
    if (value.find('&') != std::string_view::npos) return false;
    std::string v(utf8::trim(value));
    auto [it, inserted] = fields.emplace(key, v);
    return inserted || it->second == v;
  }

  bool start(const image::xml::Name& el, const std::vector<image::xml::Attribute>& attrs) override {
    if (depth >= 64) return false;
    // A field element may hold text only; a nested element, such as a list container, refuses the
    // packet.
    if (property_depth >= 0) return false;
    if (depth == 0) {
      if (top_seen) return false;
      top_seen = true;
    }
    bool is_description = false;
    if (el.ns == kRdfNs && el.local == "RDF") rdf_seen = true;
    if (el.ns == kRdfNs && el.local == "Description") {
      // Exactly one description can be accepted, and only after the RDF element has been seen, so
      // values from two descriptions are not mixed.
      if (!rdf_seen || description_seen) return false;
      description_seen = true;
      is_description = true;
      description_depth = depth;
    }
    // A recognised field may be an attribute of the description and of no other element. An
    // attribute with a reference refuses the packet even when its name is not recognised.
    for (const auto& a : attrs) {
      if (a.has_reference) return false;
      auto key = field_key(a.name.ns, a.name.local);
      if (!key) continue;
      if (!is_description) return false;
      if (!store(*key, a.value)) return false;
    }
    if (auto key = field_key(el.ns, el.local)) {
      // A field element must be a direct child of the open description; the same name deeper down
      // or outside it is refused.
      if (description_depth < 0 || depth != description_depth + 1) return false;
      property_depth = depth;
      property_key = *key;
      property_text.clear();
    }
    ++depth;
    return true;
  }
  bool end() override {
    if (depth == 0) return false;
    // Depth is lowered first, so that it equals the value start recorded for the same element. A
    // field opened at depth 2 left depth at 3, and its end brings it back to 2 and stores the
    // text.
    --depth;
    if (property_depth == depth) {
      property_depth = -1;
      if (!store(property_key, property_text)) return false;
    }
    if (description_depth == depth) description_depth = -1;
    return true;
  }
  bool text(std::string_view t, bool reference, bool) override {
    if (reference) return false;
    // Outside the top element only white space is accepted.
    if (depth == 0) return utf8::trim(utf8::lossy(t)).empty();
    if (property_depth >= 0) property_text.append(t);
    return true;
  }
  // Matches by namespace URI, so the prefixes a packet happens to use do not matter. Names that
  // are not listed give nothing and are passed over by start.
  static std::optional<std::string> field_key(std::string_view ns, std::string_view local) {
    if (ns == kTiffNs) {
      if (local == "ImageWidth") return "width";
      if (local == "ImageLength") return "height";
      if (local == "Orientation") return "orientation";
    } else if (ns == kExifNs) {
      if (local == "PixelXDimension") return "pixel_width";
      if (local == "PixelYDimension") return "pixel_height";
      if (local == "FocalLength") return "focal";
      if (local == "FocalLengthIn35mmFilm") return "equivalent";
      if (local == "FocalPlaneXResolution") return "xres";
      if (local == "FocalPlaneResolutionUnit") return "unit";
    }
    return std::nullopt;
  }
};

// Guards the map below, which must be touched only with this lock held. affected_runtime keeps it
// while COLMAP runs, so a second caller waits and can then find the stored answer.
std::mutex g_cache_mutex;
std::map<RuntimeIdentity, bool>& cache() {
  static std::map<RuntimeIdentity, bool> m;
  return m;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

namespace {
// The four pinhole parameters; any other count is refused.
json::Value write_camera_params(const std::array<double, 4>& params) {
  json::Value out = json::Value::array();
  for (double p : params) out.push_back(p);
  return out;
}
Result<std::array<double, 4>> read_camera_params(const json::Value& v) {
  TZ_TRY(params, json::decode<std::vector<double>>(v));
  // The count is checked before the copy, which would write past the four slots if the list were
  // longer.
  if (params.size() != 4)
    return fail(json::error_at(
        fmt::format("invalid length {}, expected an array of length 4", params.size()), v.pos));
  std::array<double, 4> out{};
  std::copy(params.begin(), params.end(), out.begin());
  return out;
}
}  // namespace

constexpr auto kCheckpoint = json::record<Checkpoint>(
    "Checkpoint", json::array_form, json::field("version", &Checkpoint::version),
    json::field("imageName", &Checkpoint::image_name), json::field("sha256", &Checkpoint::sha256),
    json::field("width", &Checkpoint::width), json::field("height", &Checkpoint::height),
    json::field("cameraParams", &Checkpoint::camera_params, json::required,
                json::codec(&write_camera_params, &read_camera_params)));
TZ_JSON_RECORD(Checkpoint, kCheckpoint)

std::string FocalOverride::camera_params() const {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    // Fixed notation can need more than 300 characters for very large or very small doubles, hence
    // the wide buffer. Values are written in the shortest form that reads back the same, so
    // 2000.5, 960, 540 and 0 give "2000.5,960,540,0".
    char buf[512];
    auto r =
        std::to_chars(buf, buf + sizeof buf, checkpoint.camera_params[i], std::chars_format::fixed);
    if (i) out.push_back(',');
    out.append(buf, r.ptr);
  }
  return out;
}

// ---- runtime ------------------------------------------------------------------------------

std::optional<json::Value> bounded_json(const stdfs::path& p) {
  auto bytes = read_capped(p, kRecordCap);
  if (!bytes || bytes->size() > kRecordCap) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Both records must agree with the expected commit, versions and revision; a missing key or a
// value of another type counts as no match.
bool build_records_match(const json::Value& info, const json::Value& bundled) {
  if (!info.is_object() || !bundled.is_object()) return false;
  if (!is_string(info.find("sourceCommit"), kColmapCommit)) return false;
  if (!is_string(info.find("colmapVersion"), kColmapVersion)) return false;
  const json::Value* rev = info.find("runtimeRevision");
  // The revision may be held as either integer type, so an unsigned value is compared with
  // kRuntimeRevision and a signed one with 1. A string or a fractional number does not match.
  if (!rev || !((rev->type() == json::Type::UInt && rev->as_uint() == kRuntimeRevision) ||
                (rev->type() == json::Type::Int && rev->as_int() == 1)))
    return false;
  if (!has_element(info.find("dependencyVersions"), [](const json::Value& e) {
        return is_string(e.find("name"), kOpenImageIoName) &&
               is_string(e.find("version"), kOpenImageIoVersion);
      }))
    return false;
  const json::Value* comps = bundled.find("components");
  // The COLMAP version and the COLMAP source commit are looked for separately, so they may stand
  // in two different elements of the list.
  return has_element(comps,
                     [](const json::Value& e) {
                       return is_string(e.find("name"), "COLMAP") &&
                              is_string(e.find("version"), kColmapVersion);
                     }) &&
         has_element(comps,
                     [](const json::Value& e) {
                       return is_string(e.find("name"), kOpenImageIoName) &&
                              is_string(e.find("version"), kOpenImageIoVersion);
                     }) &&
         has_element(comps, [](const json::Value& e) {
           return is_string(e.find("name"), "COLMAP") && is_string(e.find("source"), kColmapCommit);
         });
}

// A check of files alone, which lets detect_selected drop other builds before it has to start
// COLMAP.
bool runtime_metadata_matches(const stdfs::path& colmap) {
  auto root = engine_root(colmap);
  if (!root) return false;
  auto info = bounded_json(*root / "BUILD-INFO.json");
  if (!info) return false;
  auto bundled = bounded_json(*root / "BUNDLED-COMPONENTS.json");
  if (!bundled) return false;
  return build_records_match(*info, *bundled);
}

bool affected_banner(std::string_view raw) {
  std::string text = utf8::lossy(raw);
  auto matches = [&](std::string_view commit) {
    std::string needle = fmt::format("COLMAP {} (Commit {}", kColmapVersion, commit);
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      size_t next = at + needle.size();
      // A commit that ends the text is not accepted, because the character after it decides. It
      // must be a closing bracket or white space, so the seven-digit form does not match the start
      // of a longer hash.
      if (next >= text.size()) continue;
      if (text[next] == ')') return true;
      size_t p = next;
      if (utf8::is_white_space(utf8::decode_at(text, p))) return true;
    }
    return false;
  };
  return matches(kColmapCommit) || matches(kColmapCommit.substr(0, 7));
}

// The program is identified by canonical path, size and modification time, not by its content;
// only the two build records are hashed. A change to one of these gives a new key and so a new
// check.
std::optional<RuntimeIdentity> runtime_identity(const stdfs::path& colmap) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(colmap, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto root = engine_root(canonical);
  if (!root) return std::nullopt;
  crypto::Sha256 h;
  for (auto name : {"BUILD-INFO.json", "BUNDLED-COMPONENTS.json"}) {
    auto bytes = read_capped(*root / name, kRecordCap);
    if (!bytes || bytes->size() > kRecordCap) return std::nullopt;
    // Each length goes in before its bytes, so the border between the two files is part of the
    // digest: "ab" with "c" and "a" with "bc" hash differently.
    h.update_u64_le(bytes->size());
    h.update(*bytes);
  }
  RuntimeIdentity id;
  id.canonical_path = canonical.string();
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  id.size = static_cast<uint64_t>(st.st_size);
  id.metadata_digest = h.finish();
  return id;
}

// Tells a firm answer from Undecided, which is returned on cancellation, on a failed run or when
// the identity cannot be read. Only firm answers are stored, so an undecided case is tried again
// on the next call.
RuntimeAnswer affected_runtime(const stdfs::path& colmap, const process::ProcessManager& manager) {
  const CancellationToken& token = manager.root_token();
  if (token.cancelled()) return RuntimeAnswer::Undecided;
  // The identity is read on the blocking pool; a job that fails leaves the answer undecided.
  auto identity = [&colmap] {
    return pool::await_job(
        kRuntimeIdentityJob, [&colmap] { return runtime_identity(colmap); },
        [](const std::string&) { return std::optional<RuntimeIdentity>(); });
  };
  auto id = identity();
  if (!id) return RuntimeAnswer::Undecided;
  std::lock_guard lock(g_cache_mutex);
  // Asked again because the wait for the lock may have lasted as long as another caller's COLMAP
  // run.
  if (token.cancelled()) return RuntimeAnswer::Undecided;
  auto& map = cache();
  if (auto it = map.find(*id); it != map.end())
    return it->second ? RuntimeAnswer::Affected : RuntimeAnswer::NotAffected;
  process::ProcessSpec spec;
  spec.program = colmap;
  spec.args = {"feature_extractor", "-h"};
  if (colmap.has_parent_path()) spec.working_dir = colmap.parent_path();
  spec.cancel = manager.child_token();
  auto out = manager.run_with_environment(std::move(spec), {});
  if (!out || !out->success || token.cancelled()) return RuntimeAnswer::Undecided;
  // The identity is read a second time so that a program or record replaced during the run does
  // not get its answer stored under the old key.
  auto again = identity();
  if (!again || *again != *id) return RuntimeAnswer::Undecided;
  bool affected = affected_banner(out->stdout_text + "\n" + out->stderr_text);
  if (token.cancelled()) return RuntimeAnswer::Undecided;
  // Drops entries left by an earlier state of the same path. The map is then emptied when it
  // already holds 32 entries, so it does not grow beyond 32.
  std::erase_if(map, [&](const auto& kv) { return kv.first.canonical_path == id->canonical_path; });
  if (map.size() >= 32) map.clear();
  map.emplace(*id, affected);
  return affected ? RuntimeAnswer::Affected : RuntimeAnswer::NotAffected;
}

void clear_runtime_cache_for_tests() {
  std::lock_guard lock(g_cache_mutex);
  cache().clear();
}
size_t runtime_cache_size_for_tests() {
  std::lock_guard lock(g_cache_mutex);
  return cache().size();
}

// ---- choosing the image -------------------------------------------------------------------

namespace {

// Adds the regular files below dir as slash-separated names relative to root. False means the
// listing must not be used, even though names may already hold some entries.
bool walk_folder(const stdfs::path& root, const stdfs::path& dir, std::vector<std::string>& names) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // The status is taken without following links, so a link is seen as one and refuses the whole
    // folder. Sockets and other special files are passed over.
    auto st = it->symlink_status(ec);
    if (ec) return false;
    if (stdfs::is_symlink(st)) return false;
    if (stdfs::is_directory(st)) {
      if (!walk_folder(root, it->path(), names)) return false;
    } else if (stdfs::is_regular_file(st)) {
      std::string rel = stdfs::relative(it->path(), root, ec).generic_string();
      if (ec || !utf8::valid(rel)) return false;
      for (auto& c : rel)
        if (c == '\\') c = '/';
      names.push_back(rel);
    }
  }
  return true;
}

}  // namespace

// One unacceptable name refuses the whole list, because leaving it out could change which image
// comes first.
std::optional<std::pair<std::string, stdfs::path>> first_named_image(
    const stdfs::path& folder, const std::vector<std::string>& raw) {
  std::vector<std::string> names;
  for (const auto& n : raw) {
    auto c = check_name(n);
    if (!c) return std::nullopt;
    names.push_back(*c);
  }
  if (names.empty()) return std::nullopt;
  // The order is by bytes after backslashes have become slashes, not by number: "10.png" comes
  // before "2.png".
  std::string chosen = *std::min_element(names.begin(), names.end());
  stdfs::path joined = folder / chosen;
  std::error_code ec;
  stdfs::path cf = stdfs::canonical(folder, ec);
  if (ec) return std::nullopt;
  stdfs::path cp = stdfs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Both paths are canonical, so a link leading out of the folder is caught here. Comparing whole
  // components keeps /data/img2 from passing as part of /data/img.
  auto fi = cf.begin();
  auto pi = cp.begin();
  for (; fi != cf.end(); ++fi, ++pi)
    if (pi == cp.end() || *fi != *pi) return std::nullopt;
  if (!stdfs::is_regular_file(cp, ec)) return std::nullopt;
  return std::make_pair(chosen, joined);
}

// Names come from the list file when one is given, otherwise from a walk of the folder; an
// unreadable list does not fall back to the walk.
std::optional<std::pair<std::string, stdfs::path>> first_image(
    const stdfs::path& folder, const std::optional<stdfs::path>& list) {
  std::vector<std::string> names;
  if (list) {
    // Lists are read with a limit of 16 MiB.
    auto text = fs::read_file(*list, 16u << 20);
    if (!text || !utf8::valid(*text)) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (utf8::trim(line).empty()) continue;
      // Blank lines are skipped, but a name with white space around it refuses the list, since it
      // is unclear which file is meant.
      if (utf8::trim(line) != line) return std::nullopt;
      std::string name(line);
      for (auto& c : name)
        if (c == '\\') c = '/';
      if (!plain_relative(name)) return std::nullopt;
      names.push_back(name);
    }
  } else {
    if (!walk_folder(folder, folder, names)) return std::nullopt;
  }
  return first_named_image(folder, names);
}

// ---- reading a candidate ------------------------------------------------------------------

std::optional<PositiveNumber> positive_number(std::string_view raw) {
  std::string text(utf8::trim(raw));
  PositiveNumber out;
  // A value with a slash is read as two whole numbers: "3937/1000" gives 3.937 with denominator
  // 1000. The denominator is kept because focal_pixels also judges how the value was written.
  auto slash = text.find('/');
  if (slash != std::string::npos) {
    auto num = parse_digits<uint64_t>(utf8::trim(std::string_view(text).substr(0, slash)));
    auto den = parse_digits<uint64_t>(utf8::trim(std::string_view(text).substr(slash + 1)));
    if (!num || !den || *den == 0) return std::nullopt;
    out.value = static_cast<double>(*num) / static_cast<double>(*den);
    out.fraction = true;
    out.denominator = *den;
  } else {
    if (text.empty()) return std::nullopt;
    // Only digits and points are let through to the parser, so signs, exponents and words such as
    // "inf" are refused.
    for (char c : text)
      if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    auto v = media::parse_decimal(text);
    if (!v) return std::nullopt;
    out.value = *v;
  }
  // Zero is refused too, so "0/5" fails here although both of its parts are valid.
  if (!std::isfinite(out.value) || !(out.value > 0)) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::string>> xmp_fields(std::string_view packet) {
  FieldWalk w;
  if (!image::xml::walk(packet, w)) return std::nullopt;
  // The walk must have met all three elements and ended with every element closed; a packet
  // without a description is refused here.
  if (!w.description_seen || !w.top_seen || !w.rdf_seen || w.depth != 0 || w.property_depth >= 0)
    return std::nullopt;
  return std::move(w.fields);
}

std::optional<double> focal_pixels(const std::map<std::string, std::string>& f, uint32_t width,
                                   uint32_t height) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = f.find(k);
    return it == f.end() ? nullptr : &it->second;
  };
  // A 35 mm equivalent in the packet is a second statement of the focal length, so nothing is
  // derived when one is present.
  if (get("equivalent")) return std::nullopt;
  if (auto o = get("orientation"); o && *o != "1") return std::nullopt;
  // A size pair may be absent, but half a pair is refused, and a full pair must equal the size in
  // the PNG header. present reports a full pair, and at least one of the two pairs is required
  // below.
  auto pair_ok = [&](const char* wk, const char* hk, bool& present) {
    const std::string *w = get(wk), *h = get(hk);
    present = w && h;
    if (!w && !h) return true;
    if (!w || !h) return false;
    return decimal_u32(*w) == width && decimal_u32(*h) == height;
  };
  bool tiff = false, pixel = false;
  if (!pair_ok("width", "height", tiff) || !pair_ok("pixel_width", "pixel_height", pixel))
    return std::nullopt;
  if (!tiff && !pixel) return std::nullopt;
  const std::string *focal = get("focal"), *xres = get("xres"), *unit = get("unit");
  if (!focal || !xres || !unit) return std::nullopt;
  auto fl = positive_number(*focal);
  auto xr = positive_number(*xres);
  // The resolution must be written as a fraction with a denominator other than 1; "4000" and
  // "4000/1" are both refused.
  if (!fl || !xr || !xr->fraction || xr->denominator == 1) return std::nullopt;
  auto u = decimal_u32(*unit);
  if (!u || *u < 2 || *u > 5) return std::nullopt;
  // Converts the resolution to pixels per millimetre from inches, centimetres, millimetres or
  // micrometres for units 2 to 5. With "40000/10", unit 3 and a focal length of 5, that is 4000 /
  // 10 = 400 per millimetre and 2000 pixels.
  double ppmm = *u == 2   ? xr->value / 25.4
                : *u == 3 ? xr->value / 10.0
                : *u == 4 ? xr->value
                          : xr->value * 1000.0;
  double px = fl->value * ppmm;
  if (!std::isfinite(px) || !(px > 0)) return std::nullopt;
  return px;
}

// Walks the PNG chunk by chunk and gives a result only at a well-placed IEND. Size and
// modification time are taken up front, bound the walk and are compared again after hashing.
std::optional<FocalOverride> read_candidate(const std::string& name, const stdfs::path& path) {
  if (!ext_is_png(path)) return std::nullopt;
  auto fd = fs::open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  const uint64_t S = static_cast<uint64_t>(st.st_size);
  const struct timespec mtime = st.st_mtim;
  // Returns exactly n bytes or nothing; a short read is continued and an early end of file counts
  // as failure.
  auto read_at = [&](uint64_t off, size_t n) -> std::optional<std::string> {
    std::string s(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd->get(), s.data() + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      done += static_cast<size_t>(r);
    }
    return s;
  };
  auto sig = read_at(0, 8);
  if (!sig || *sig != png::kSignature) return std::nullopt;
  // The budget is shared by the data of all chunks that are read and by the unpacked XMP text, so
  // many small chunks cannot add up to more than one large one. Skipped chunks, such as IDAT, cost
  // nothing.
  uint64_t budget = 65536, pos = 8;
  bool idat = false, header = false, xmp_seen = false;
  uint32_t width = 0, height = 0;
  std::optional<std::map<std::string, std::string>> fields;
  for (size_t n = 0; n < 4096; ++n) {
    auto head = read_at(pos, 8);
    if (!head) return std::nullopt;
    uint32_t len = png::be32(*head, 0);
    std::string type = head->substr(4, 4);
    uint64_t P = pos + 8;
    // Data and the four CRC bytes must fit in the file. The sum is made in 64 bits, so a huge
    // length cannot wrap round and pass.
    if (P + uint64_t{len} + 4 > S) return std::nullopt;
    if (n == 0 && type != "IHDR") return std::nullopt;
    // Embedded EXIF, like the text keywords refused further down, could state the camera data a
    // second time, so such a file gets no override.
    if (type == "eXIf") return std::nullopt;
    bool read =
        type == "IHDR" || type == "IEND" || type == "tEXt" || type == "zTXt" || type == "iTXt";
    if (type == "IDAT") idat = true;
    std::string data;
    if (read) {
      if (type == "IHDR" && (n != 0 || len != 13)) return std::nullopt;
      if (budget < len) return std::nullopt;
      budget -= len;
      auto body = read_at(P, size_t{len} + 4);
      if (!body) return std::nullopt;
      data = body->substr(0, len);
      // The CRC covers the chunk type and the data but not the length, so it is carried on from
      // the type to the data.
      if (png::crc32(png::crc32(0, type), data) != png::be32(*body, len)) return std::nullopt;
    }
    if (type == "IHDR") {
      width = png::be32(data, 0);
      height = png::be32(data, 4);
      if (width == 0 || height == 0) return std::nullopt;
      header = true;
    } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      auto nul = data.find('\0');
      if (data.empty() || nul == std::string::npos) return std::nullopt;
      std::string keyword = data.substr(0, nul);
      if (!utf8::valid(keyword)) return std::nullopt;
      std::string lower = utf8::ascii_lower(keyword);
      if (lower == "raw profile type exif" || lower.find("focal") != std::string::npos ||
          lower == "orientation")
        return std::nullopt;
      if (lower == "xml:com.adobe.xmp") {
        // The packet must be the only one, in an iTXt chunk and ahead of the image data.
        if (type != "iTXt" || idat || xmp_seen) return std::nullopt;
        xmp_seen = true;
        size_t at = nul + 1;
        if (at + 2 > data.size()) return std::nullopt;
        // After the keyword's zero byte come the compression flag, the method, the language tag
        // and the translated keyword, each of the last two ended by a zero byte, and then the
        // text.
        uint8_t flag = static_cast<uint8_t>(data[at]), method = static_cast<uint8_t>(data[at + 1]);
        if (flag > 1 || method != 0) return std::nullopt;
        auto lang_end = data.find('\0', at + 2);
        if (lang_end == std::string::npos) return std::nullopt;
        auto key_end = data.find('\0', lang_end + 1);
        if (key_end == std::string::npos) return std::nullopt;
        std::string text = data.substr(key_end + 1);
        if (flag == 1) {
          auto inflated = png::inflate_capped(text, static_cast<size_t>(budget), true);
          if (!inflated) return std::nullopt;
          budget -= inflated->size();
          text = std::move(*inflated);
        }
        fields = xmp_fields(text);
        if (!fields) return std::nullopt;
      }
    } else if (type == "IEND") {
      // IEND must be empty and its CRC must be the last four bytes of the file, so trailing data
      // refuses it. Image data, header and XMP must all have been met by then.
      if (len != 0 || !idat || P + 4 != S || !header || !fields) return std::nullopt;
      auto px = focal_pixels(*fields, width, height);
      if (!px) return std::nullopt;
      // The whole file is hashed only after the focal length has been accepted, since this is the
      // costly step for a large image.
      auto digest = hash_fd(fd->get());
      if (!digest || !stat_same(fd->get(), S, mtime)) return std::nullopt;
      FocalOverride o;
      // The one focal value is followed by the image centre and a zero. A 4000 by 3000 image with
      // 2000 pixels gives 2000, 2000, 1500 and 0.
      o.checkpoint = {1, name, *digest, width, height, {*px, width * 0.5, height * 0.5, 0.0}};
      // focal_pixels has succeeded, so the three keys exist and the unit parses; the lookups and
      // the dereference rely on that.
      o.raw_focal_length = std::string(utf8::trim(fields->at("focal")));
      o.raw_x_resolution = std::string(utf8::trim(fields->at("xres")));
      o.unit = *decimal_u32(fields->at("unit"));
      return o;
    }
    // Moves past the data and its CRC: IHDR starts at 8, its data at 16, and with 13 bytes of data
    // the next chunk starts at 33.
    pos = P + uint64_t{len} + 4;
  }
  return std::nullopt;
}

std::optional<std::string> unchanged_file_sha256(const stdfs::path& p) {
  auto fd = fs::open(p, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  auto digest = hash_fd(fd->get());
  if (!digest || !stat_same(fd->get(), static_cast<uint64_t>(st.st_size), st.st_mtim))
    return std::nullopt;
  return digest;
}

// Takes the focal data from the source frame but puts the digest of the derivative in the result,
// because the derivative is the chosen image. Both files are hashed around the validation, so a
// change to either one during it gives no override.
std::optional<FocalOverride> read_derived_candidate(const std::string& name,
                                                    const stdfs::path& derivative,
                                                    const stdfs::path& frames,
                                                    const stdfs::path& masks,
                                                    const CancellationToken& cancel) {
  auto candidate = read_candidate(name, frames / name);
  if (!candidate) return std::nullopt;
  auto first = unchanged_file_sha256(derivative);
  if (!first) return std::nullopt;
  if (!media::validate_ordinary_sfm_derivatives(frames / name, derivative, masks / (name + ".png"),
                                                cancel))
    return std::nullopt;
  if (cancel.cancelled()) return std::nullopt;
  // An unreadable frame gives an empty digest, which also differs from the stored one and ends
  // here.
  if (unchanged_file_sha256(frames / name) != candidate->checkpoint.sha256) return std::nullopt;
  if (unchanged_file_sha256(derivative) != first) return std::nullopt;
  candidate->checkpoint.sha256 = *first;
  return candidate;
}

std::optional<FocalOverride> detect_selected(const std::optional<std::vector<std::string>>& names,
                                             const std::optional<DerivativeSources>& derivatives,
                                             const ExtractionSettings& s, const stdfs::path& colmap,
                                             const process::ProcessManager& manager) {
  // Only this one combination of extraction settings qualifies; camera parameters or an existing
  // camera already given by the caller are left alone.
  if (s.camera_model != "SIMPLE_RADIAL" || !s.single_camera || !s.second_switch ||
      s.existing_camera_id || s.camera_params || s.third_switch)
    return std::nullopt;
  using Chosen = std::optional<std::pair<std::string, stdfs::path>>;
  // The image and the build record are looked at in a job of their own, and the image is read in
  // another; a job that fails is no override.
  const Chosen chosen = pool::await_job(
      kFocalImageJob,
      [&]() -> Chosen {
        // Explicit names take precedence over the list file and the folder walk. The extension
        // test comes before the build records, so other image types cause no reading of them.
        auto c = names ? first_named_image(s.image_folder, *names)
                       : first_image(s.image_folder, s.image_list);
        if (!c || !ext_is_png(c->second) || !runtime_metadata_matches(colmap)) return std::nullopt;
        return c;
      },
      [](const std::string&) { return Chosen(); });
  if (!chosen) return std::nullopt;
  if (manager.root_token().cancelled()) return std::nullopt;
  // NotAffected and Undecided are treated alike, so parameters are derived only on a firm answer.
  if (affected_runtime(colmap, manager) != RuntimeAnswer::Affected) return std::nullopt;
  CancellationToken child = manager.child_token();
  return pool::await_job(
      kFocalReadJob,
      [&]() -> std::optional<FocalOverride> {
        // With derivative sources, the chosen path is the derivative, and the original frame and
        // mask are found under the same name in their own folders.
        if (derivatives)
          return read_derived_candidate(chosen->first, chosen->second, derivatives->frames,
                                        derivatives->masks, child);
        return read_candidate(chosen->first, chosen->second);
      },
      [](const std::string&) { return std::optional<FocalOverride>(); });
}

}  // namespace tz::engines::temporary_png_focal_workaround
