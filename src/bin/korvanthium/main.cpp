// korvanthium: the command-line front end of the pipeline. One subcommand per invocation; results
// on standard output (one pretty JSON document or one sentence), errors and log records on
// standard error; exit status 0, 1 when the subcommand fails, 2 for a rejected command line.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "bin/korvanthium/cli.h"
#include "bin/korvanthium/commands.h"
#include "core/files/private_umask.h"
#include "pipeline/publication/publish.h"

namespace {

// Log records go to standard error so that the document on standard output stays parseable. The
// filter is the logging library's own variable, SPDLOG_LEVEL ("info", "debug", "off", or
// "korvanthium=debug"); without it nothing is logged.
void install_logging() {
  auto logger = spdlog::stderr_color_mt("korvanthium");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::off);
  spdlog::cfg::load_env_levels();
}

// Writes the whole text; false when the stream cannot take it (a closed pipe, a full disk).
bool write_all(std::FILE* f, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
}

// A failure as printed: its display text (the sentence for the user, then the diagnostic blocks
// of its context layers) and a newline.
std::string failure_text(const tz::Error& error) {
  return error.display() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // What the program and its engines write is the user's alone, whatever the umask.
  tz::fs::keep_private_umask();
  // Ctrl-C, SIGTERM and a hang-up keep their ordinary effect: they end the process, and a
  // generation under way is abandoned with it. Every engine dies with the thread that started
  // it (its parent-death signal), so nothing the program started outlives it, and the next
  // generate on the same records settles the task it left.
  //
  // A closed reader of standard output is a write error (status 1), not a silent death.
  signal(SIGPIPE, SIG_IGN);

  install_logging();
  // The catalogue counts a project as published only when its publication verifies.
  tz::pipeline::install_publication_checker();
  auto parsed = tz::cli::parse(argc, argv);
  if (auto* exit = std::get_if<tz::cli::ParseExit>(&parsed)) {
    if (!write_all(exit->to_stdout ? stdout : stderr, exit->text) && exit->to_stdout) return 1;
    return exit->status;
  }
  const auto& cli = std::get<tz::cli::Cli>(parsed);

  std::string out;
  auto result = tz::cli::execute(cli, out);
  if (!result) {
    write_all(stderr, failure_text(result.error()));
    std::_Exit(1);
  }
  if (!write_all(stdout, out)) {
    write_all(stderr,
              fmt::format("korvanthium: could not write the result: {}\n", std::strerror(errno)));
    std::_Exit(1);
  }
  return 0;
}
