#pragma once
// Shared helper of the stand-in engines (test tools that play COLMAP, the trainer and nvidia-smi
// where the real programs cannot run). Each stand-in reads its failure modes from the variable
// TZ_STANDIN_<ENGINE>_MODE or, when that is unset, from a marker file "<program path>.mode" next
// to the program as it was started. A mode text is a comma-separated list of tokens, each
// "name" or "name=value". TZ_STANDIN_CALL_LOG, when set, names a file to which every start
// appends one line: the engine name and its arguments. TZ_STANDIN_TIMES_LOG, when set, names a
// file to which every run that ends through exit() appends "<start ns> <end ns> <engine>
// <first argument>" (wall-clock nanoseconds since the epoch), for benchmarks that subtract the
// engines' own time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class Modes {
 public:
  // `engine` is the upper-case part of the variable name ("COLMAP", "BRUSH", "NVIDIA_SMI").
  static Modes load(std::string_view engine, const char* argv0);
  static Modes parse(std::string_view text);

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  // True when the token is present without a value, or with a value equal to `scope` (a
  // subcommand or step name).
  bool applies(std::string_view name, std::string_view scope) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::optional<std::string>>> tokens_;
};

// The adapter name that the stand-in nvidia-smi and trainer report: a stand-in never passes for
// hardware that is not there.
inline constexpr std::string_view kStandInGpu = "Stand-in GPU (no hardware)";
inline constexpr std::string_view kStandInIntegratedGpu = "Stand-in integrated GPU (no hardware)";
inline constexpr std::string_view kStandInDriver = "stand-in driver";

void log_call(std::string_view engine, int argc, char** argv);
// The common failure modes of one step: "hang" sleeps until killed, "signal" kills the program
// with SIGKILL, "exit-nonzero" exits with status 1 after printing `what` to stderr.
void apply_failure_modes(const Modes& m, std::string_view scope, std::string_view what);
[[noreturn]] void hang_forever();

}  // namespace standin
