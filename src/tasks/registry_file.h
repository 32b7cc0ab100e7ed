#pragma once
// tasks.json read as a stream and written without assembling it in memory.
//
// A registry keeps every task ever run, so the file grows with the history while one run only
// touches its own record. Loading walks the file once, checks it is one well-formed registry
// document, and keeps of each settled record only where it lies and the few fields the service
// looks at (StoredTask); the record itself is read when something asks for it. Writing copies the
// untouched records from the file they were loaded from (kept open, so a rename over tasks.json
// does not take it away) and prints the records in memory, in task-id order, in the same pretty
// form as the whole-document writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "tasks/records.h"

namespace tz::tasks {

// A record larger than this is not read (the registry counts as damaged).
inline constexpr uint64_t kMaxTaskRecordBytes = 64ull << 20;

// The registry document's records, by task id, each where it lies in the file. Fails with a Json
// error (the byte offset in its text) when the file is not one registry document: bad JSON, a
// task key that is not a UUID or differs from its record's "task_id", a key given twice, a
// record that is not an object, lacks "task_id" or "status", or is larger than the cap. Nesting
// deeper than 256 levels is refused too, where the whole-document reader would follow it.
Result<std::map<Uuid, StoredTask>> scan_registry(int fd);

// The record a StoredTask points at, read whole; its task id must be `id`.
Result<TaskRecord> read_stored(const RegistrySource& source, const Uuid& id,
                               const StoredTask& stored);

// What one write of tasks.json puts down, taken under the registry lock: the records in memory
// already printed, the stored ones as their place in the source file.
struct RegistrySnapshot {
  struct Entry {
    Uuid id;
    std::string text;  // the record's pretty form; empty for a stored record
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Entry> entries;  // in task-id order
  std::shared_ptr<const RegistrySource> source;
};
// Fails with Json when a record in memory holds text that is not valid UTF-8.
Result<RegistrySnapshot> snapshot_registry(const Registry& registry);
// Writes the snapshot's file form to `fd`; returns the bytes written.
Result<uint64_t> write_registry(int fd, const RegistrySnapshot& snapshot);

}  // namespace tz::tasks
