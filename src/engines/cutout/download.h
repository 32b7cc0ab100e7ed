#pragma once
// Making sure of the cut-out model file: a file already in the models folder is used when its
// size and SHA-256 are the lock's; otherwise the lock's addresses are tried in order over HTTPS,
// each download written to a ".part" file, capped at the locked size, proved by its digest and
// only then renamed into place.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "engines/cutout/model_lock.h"

namespace tz::engines::cutout {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // The whole transfer of one address; the model is a few hundred megabytes.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(30)};
  // A transfer slower than one byte per second for this long has stalled.
  std::chrono::seconds stall_timeout{60};
  // Test settings: a CA bundle to trust instead of the system's, and curl "HOST:PORT:ADDR:PORT"
  // entries that connect to another address while keeping the URL's host for TLS.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
};

using DownloadProgress = std::function<void(uint64_t written, uint64_t total)>;

// The model file's path, or the failure: "cancelled" when the token was cancelled during a
// download; "Could not download the background model. " followed by "URL: error" of every
// address joined with "; " when all failed.
Result<std::filesystem::path> ensure_model(const std::filesystem::path& models_folder,
                                           const ModelLock& lock, const CancellationToken& token,
                                           const DownloadProgress& progress,
                                           const DownloadOptions& options = {});

}  // namespace tz::engines::cutout
