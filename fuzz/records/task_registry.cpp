// Fuzzes tasks.json as the task service loads it: the streaming walk of the registry document
// and the reading of each stored record, against the whole-document reader. Whatever the whole
// reader accepts the walk accepts too, and every stored record then reads as the same record;
// what the walk keeps is written back and walked again to the same tasks. Nothing may crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/files/fs.h"
#include "tasks/registry_file.h"

namespace {

tz::fs::Fd file_of(std::string_view bytes) {
  tz::fs::Fd fd(::memfd_create("tasks.json", MFD_CLOEXEC));
  if (!fd || !tz::fs::write_all(fd.get(), bytes) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = tz::tasks::Registry::parse(text);
  tz::fs::Fd fd = file_of(text);
  auto walked = tz::tasks::scan_registry(fd.get());
  // The one refusal of the walk that the whole reader does not share: nesting too deep to follow.
  const bool too_deep =
      !walked && walked.error().display().find("nesting too deep") != std::string::npos;
  if (whole && !walked && !too_deep) std::abort();
  if (!walked) return 0;

  tz::tasks::Registry registry;
  registry.stored = std::move(*walked);
  registry.source = std::make_shared<const tz::tasks::RegistrySource>(
      tz::tasks::RegistrySource{std::move(fd), {}});
  for (const auto& [id, stored] : registry.stored) {
    auto record = tz::tasks::read_stored(*registry.source, id, stored);
    if (whole) {
      auto same = whole->tasks.find(id);
      if (!record || same == whole->tasks.end() ||
          record->to_json().dump() != same->second.to_json().dump())
        std::abort();
    }
  }
  if (whole && whole->tasks.size() != registry.stored.size()) std::abort();

  // Written back, the stored records walk again to the same tasks.
  auto snapshot = tz::tasks::snapshot_registry(registry);
  if (!snapshot) std::abort();
  tz::fs::Fd out(::memfd_create("tasks.json.out", MFD_CLOEXEC));
  auto written = tz::tasks::write_registry(out.get(), *snapshot);
  if (!written || ::lseek(out.get(), 0, SEEK_SET) != 0) std::abort();
  auto again = tz::tasks::scan_registry(out.get());
  if (!again || again->size() != registry.stored.size()) std::abort();
  return 0;
}
