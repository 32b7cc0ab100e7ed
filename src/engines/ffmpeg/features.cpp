/*
 * Finds out whether an FFmpeg binary offers the encoder statistics options by running its long
 * help and scanning the listing. Answers are cached for the whole process under the file's path,
 * size and modification time, with one mutex around the map.
 */
#include "engines/ffmpeg/features.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace tz::engines {

namespace {

// A binary replaced in place normally differs in size or time and so gets a fresh entry; the old
// one stays until the cache is cleared.
struct Key {
  std::string path;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  auto operator<=>(const Key&) const = default;
};

std::mutex g_mu;
// Hand out the map only with g_mu held; the function itself does not lock.
std::map<Key, FfmpegFeatures>& cache() {
  static std::map<Key, FfmpegFeatures> c;
  return c;
}

// An option name at the start of a listing line, after its indentation.
bool lists_option(std::string_view text, std::string_view option) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    size_t i = line.find_first_not_of(" \t");
    if (i != std::string_view::npos) {
      line.remove_prefix(i);
      // The option must end where the match ends, or "-stats_enc_pre_fmt" would pass for
      // "-stats_enc_pre".
      if (line.starts_with(option) && (line.size() == option.size() || line[option.size()] == ' ' ||
                                       line[option.size()] == '\t' || line[option.size()] == '\r'))
        return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

FfmpegFeatures parse_ffmpeg_features(std::string_view help_text) {
  FfmpegFeatures f;
  f.encoder_stats =
      lists_option(help_text, "-stats_enc_pre") && lists_option(help_text, "-stats_enc_pre_fmt");
  return f;
}

Result<FfmpegFeatures> ffmpeg_features(const process::ProcessManager& manager,
                                       const std::filesystem::path& ffmpeg) {
  std::error_code ec;
  // Links are resolved first, so two links to one binary share an entry. If this or stat fails,
  // the binary is still run, just without the cache.
  std::filesystem::path canonical = std::filesystem::canonical(ffmpeg, ec);
  struct stat st {};
  const bool known = !ec && ::stat(canonical.c_str(), &st) == 0;
  Key key;
  if (known) {
    key = {canonical.string(), st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
           static_cast<int64_t>(st.st_mtim.tv_nsec)};
    // Released before the process starts, so a slow run blocks no other lookup. Two threads may
    // both miss and run the same binary; the later one simply overwrites the entry.
    std::lock_guard lk(g_mu);
    if (auto it = cache().find(key); it != cache().end()) return it->second;
  }
  process::ProcessSpec spec;
  spec.program = ffmpeg;
  spec.args = {"-hide_banner", "-h", "long"};
  auto limited = manager.with_output_tail_limit(65536).with_structured_stdout_limit(4u << 20);
  auto out = limited.run(std::move(spec));
  if (!out) {
    // An over-long listing is not an FFmpeg we can read options from; anything else (missing,
    // not startable, cancelled) is the caller's to report.
    if (out.error().is(Error::Kind::Message)) return FfmpegFeatures{};
    return std::unexpected(std::move(out).error());
  }
  // A run that exits with failure gives default features and is not cached, so the next call asks
  // again.
  FfmpegFeatures f = out->success ? parse_ffmpeg_features(out->stdout_text) : FfmpegFeatures{};
  if (known && out->success) {
    std::lock_guard lk(g_mu);
    cache()[key] = f;
  }
  return f;
}

void clear_ffmpeg_feature_cache() {
  std::lock_guard lk(g_mu);
  cache().clear();
}

}  // namespace tz::engines
