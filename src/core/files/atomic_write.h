#pragma once
// The crash-safe write of every durable JSON file: serialise, write a new temporary file beside
// the target (".{name}.{uuid}.tmp"), flush and sync it, check its length, rename it over the
// target and sync the folder. A reader sees either the old file or the complete new one.
//
// The new file is the user's alone (0600), whatever the mode of the file it replaces. Each write
// first removes the temporaries of its target that killed writers left (a live writer keeps its
// temporary locked). Once the rename has happened the write has succeeded: a failed folder sync
// is logged as a warning, unless the context requires the folder sync (a record whose every
// later step trusts that the rename survives a crash), where it fails the write with stage
// "sync_state_folder".
//
// The sync of the temporary, the rename (with the folder's sync) and the removal of a temporary
// after a failure run as blocking-pool jobs, each awaited; a job that ends without an answer
// fails the write at its stage with the failure's text. A write made by a job already on the
// pool runs those steps in that job: the pool is bounded, and jobs that all wait for jobs queued
// behind them would wait for ever.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::fs {

// Failure context of one write: whether I/O errors carry an "io_substep=" line naming the stage.
struct AtomicWriteContext {
  bool diagnostics = false;
  bool folder_sync_required = false;

  static AtomicWriteContext none() { return {false}; }
  static AtomicWriteContext with_diagnostics() { return {true}; }
  // No diagnostics; a failed folder sync after the rename fails the write.
  static AtomicWriteContext durable() { return {false, true}; }

  // Io, or with diagnostics Context("io_substep={stage}", Io).
  Error error(std::string_view stage, IoError e) const;
  Error error(std::string_view stage, Error e) const;
};

namespace atomic_stage {
inline constexpr std::string_view kCreate = "create_state_temp";
inline constexpr std::string_view kWrite = "write_state_temp";
inline constexpr std::string_view kFlush = "flush_state_temp";
inline constexpr std::string_view kSync = "sync_state_temp";
inline constexpr std::string_view kVerify = "verify_state_temp";
inline constexpr std::string_view kReplace = "replace_state";
inline constexpr std::string_view kCleanup = "cleanup_state_temp";
inline constexpr std::string_view kSyncFolder = "sync_state_folder";
}  // namespace atomic_stage

// The blocking jobs of a write, by name (tests make one fail with pool::set_job_fault).
namespace atomic_job {
inline constexpr std::string_view kSync = "atomic-write-sync";
inline constexpr std::string_view kReplace = "atomic-write-replace";
inline constexpr std::string_view kCleanup = "atomic-write-cleanup";
}  // namespace atomic_job

// ".{file name}.{uuid}.tmp" beside the target; "data.json" stands in for a missing or non-UTF-8
// file name.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// Pretty JSON (two-space indent) written by the protocol, without stage diagnostics. A value
// holding text that is not valid UTF-8 (a path that cannot be written as JSON) fails with Json
// before anything is touched.
Status atomic_write_json(const std::filesystem::path& path, const json::Value& value);
Status atomic_write_json_with_context(const std::filesystem::path& path, const json::Value& value,
                                      const AtomicWriteContext& ctx);
// The protocol on already serialised bytes.
Status atomic_write_json_to_temporary(const std::filesystem::path& temporary,
                                      std::string_view bytes, const std::filesystem::path& target,
                                      const AtomicWriteContext& ctx);
// Renames the temporary over the target (stage "replace_state") and syncs the folder.
Status atomic_replace_with_context(const std::filesystem::path& temporary,
                                   const std::filesystem::path& target,
                                   const AtomicWriteContext& ctx);
Status atomic_replace_file(const std::filesystem::path& temporary,
                           const std::filesystem::path& target);

// The protocol for a file too large to assemble in memory: `write` fills the temporary's
// descriptor and returns how many bytes it wrote, which the length check compares.
Status atomic_write_streamed(const std::filesystem::path& target,
                             const std::function<Result<uint64_t>(int fd)>& write);
// The same protocol for any bytes (not only JSON), without stage diagnostics.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data);

}  // namespace tz::fs
