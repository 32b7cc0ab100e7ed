// korvanthium: the command-line front end of the pipeline. One subcommand per invocation; results
// on standard output (one pretty JSON document or one sentence), errors and log records on
// standard error; exit status 0, 1 when the subcommand fails, 2 for a rejected command line.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "bin/korvanthium/cli.h"
#include "bin/korvanthium/commands.h"

namespace {

// Log records go to standard error so that the document on standard output stays parseable. The
// filter comes from TREMOZIN_LOG ("trace", "debug", "info", "warn", "error", "off"; default off).
void install_logging() {
  auto logger = spdlog::stderr_color_mt("korvanthium");
  spdlog::set_default_logger(logger);
  const char* filter = std::getenv("TREMOZIN_LOG");
  spdlog::set_level(filter && *filter ? spdlog::level::from_str(filter) : spdlog::level::off);
}

// Ctrl-C and SIGTERM cancel the running subcommand: a thread waits for the blocked signals and
// cancels the command's token, so that the process groups it started end too.
void watch_signals(const tz::CancellationToken& token) {
  std::thread([token] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) token.cancel();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  install_logging();
  auto parsed = tz::cli::parse(argc, argv);
  if (auto* exit = std::get_if<tz::cli::ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
    return exit->status;
  }
  const auto& cli = std::get<tz::cli::Cli>(parsed);

  tz::CancellationToken token;
  watch_signals(token);
  std::string out;
  auto result = tz::cli::execute(cli, token, out);
  if (!result) {
    std::string text = result.error().display() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
