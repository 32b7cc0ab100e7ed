/*
 * Decides whether a trainer executable may be handed a COLMAP model directly, by matching its
 * digest against a manifest block. The parser turns the manifest text into a capability and
 * refuses anything malformed, so the checker can rely on a well-formed digest and sorted ids. The
 * checker tests the model id first, then the file's identity, and hashes the file when its one
 * cached entry does not match. Free functions at the end tie one parsed manifest and one checker
 * to the whole process.
 */
#include "engines/trainer/capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/text/utf8.h"
#include "engines/manifest.h"

namespace tz::engines {

namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Accepts two shapes: an object with the two named members, or a two-element array holding the
// digest and then the ids. Only types and number ranges are tested here; digest length and id
// order are left to the caller.
std::optional<NativeColmapCapability> read_capability(const json::Value& v) {
  const json::Value* sha = nullptr;
  const json::Value* ids = nullptr;
  if (v.is_object()) {
    sha = v.find("runtimeBinarySha256");
    ids = v.find("nativeColmapModelIds");
  } else if (v.is_array() && v.items().size() == 2) {
    sha = &v.items()[0];
    ids = &v.items()[1];
  }
  if (!sha || !ids || !sha->is_string() || !ids->is_array()) return std::nullopt;
  NativeColmapCapability c;
  c.runtimeBinarySha256 = sha->as_string();
  for (const auto& id : ids->items()) {
    // A non-negative number may arrive as either integer type, so both are taken. The bound keeps
    // the cast exact: 4294967296 would otherwise turn into id 0. One unusable id rejects the whole
    // block.
    if (id.type() == json::Type::UInt && id.as_uint() <= UINT32_MAX) {
      c.nativeColmapModelIds.push_back(static_cast<uint32_t>(id.as_uint()));
    } else if (id.type() == json::Type::Int && id.as_int() >= 0 && id.as_int() <= UINT32_MAX) {
      c.nativeColmapModelIds.push_back(static_cast<uint32_t>(id.as_int()));
    } else {
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace

std::optional<NativeColmapCapability> parse_native_colmap_capability(std::string_view manifest) {
  auto doc = json::parse(manifest);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A "brush" member wins outright: if it proves invalid, the "engines" list is not consulted.
  const json::Value* block = doc->find("brush");
  if (!block) {
    const json::Value* engines = doc->find("engines");
    if (!engines || !engines->is_array() || engines->items().empty()) return std::nullopt;
    for (const auto& e : engines->items()) {
      const json::Value* name = e.is_object() ? e.find("name") : nullptr;
      if (name && name->is_string() && name->as_string() == "Brush") {
        block = &e;
        break;
      }
    }
    if (!block) return std::nullopt;
  }
  auto c = read_capability(*block);
  if (!c || !is_hex64(c->runtimeBinarySha256) || c->nativeColmapModelIds.empty())
    return std::nullopt;
  // supports() runs a binary search on these ids, which needs them sorted. Both [4, 1] and [1, 4,
  // 4] are refused.
  for (size_t i = 1; i < c->nativeColmapModelIds.size(); ++i)
    if (c->nativeColmapModelIds[i] <= c->nativeColmapModelIds[i - 1]) return std::nullopt;
  return c;
}

bool NativeColmapChecker::supports(const std::filesystem::path& trainer, uint32_t model_id) {
  if (!capability_) return false;
  const auto& ids = capability_->nativeColmapModelIds;
  // Tested before any disk access, so an unlisted model costs no stat and no hash.
  if (!std::binary_search(ids.begin(), ids.end(), model_id)) return false;
  std::error_code ec;
  // With links resolved, a link and its target share one cache entry.
  const std::filesystem::path canonical = std::filesystem::canonical(trainer, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Size and time are taken before hashing. If a write during the hash changes them, the stored
  // key no longer matches and the next call hashes again.
  Entry key{canonical.string(), static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
            false};
  // Held through the hash, so a second caller asking about the same file waits and then reads the
  // cached answer instead of hashing too.
  std::lock_guard lk(mu_);
  // The model id is not part of the key, because the cached answer concerns the file's bytes
  // alone.
  if (cache_ && cache_->path == key.path && cache_->size == key.size &&
      cache_->mtime_sec == key.mtime_sec && cache_->mtime_nsec == key.mtime_nsec)
    return cache_->answer;
  ++hashes_;
  bool answer = false;
  // The manifest digest may be in either case, hence the lowering. A failed hash leaves false,
  // which is cached like any other answer.
  if (auto digest = crypto::sha256_file(canonical))
    answer = crypto::hex(*digest) == utf8::ascii_lower(capability_->runtimeBinarySha256);
  key.answer = answer;
  cache_ = key;
  return answer;
}

uint64_t NativeColmapChecker::hash_count() const {
  std::lock_guard lk(mu_);
  return hashes_;
}

const std::optional<NativeColmapCapability>& native_colmap_capability() {
  static const std::optional<NativeColmapCapability> cap =
      parse_native_colmap_capability(embedded_engines_manifest_text());
  return cap;
}

bool supports_native_colmap(const std::filesystem::path& trainer, uint32_t camera_model_id) {
  static NativeColmapChecker checker(native_colmap_capability());
  return checker.supports(trainer, camera_model_id);
}

}  // namespace tz::engines
