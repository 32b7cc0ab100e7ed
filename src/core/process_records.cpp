#include "core/process_records.h"

#include <fmt/format.h>

namespace tz::process {

std::string ProcessTermination::display() const {
  std::string out = "exit_code: ";
  out += exit_code ? fmt::format("Some({})", *exit_code) : "None";
  if (windows_status) out += fmt::format(" ({})", *windows_status);
  if (signal) {
    out += fmt::format("; signal: {}; core_dumped: ", *signal);
    out += core_dumped ? (*core_dumped ? "Some(true)" : "Some(false)") : "None";
  }
  return out;
}

}  // namespace tz::process
