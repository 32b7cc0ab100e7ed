// korvanthium: the command-line front end of the pipeline. One subcommand per invocation; results
// on standard output (one pretty JSON document or one sentence), errors and log records on
// standard error; exit status 0, 1 when the subcommand fails, 2 for a rejected command line.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "bin/korvanthium/cli.h"
#include "bin/korvanthium/commands.h"
#include "bin/korvanthium/generate.h"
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

// The signals that cancel the running subcommand: Ctrl-C, SIGTERM and a hang-up of the terminal.
sigset_t cancelling_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// How long the command has, after a cancelling signal that came before any run started, to end
// on its own (its child processes stopped through the token) before the program ends anyway.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// A thread waits for the blocked cancelling signals and cancels the command's token, so that the
// process groups it started end too. Before a run has started nothing needs recording, so a
// command that does not end within the grace (a read that waits, a lock held elsewhere) is ended
// with the cancellation's sentence; a run's own cancellation is recorded by its task service,
// and a second signal ends the program at once. (A SIGKILL cannot be caught: the engines then
// die through their parent-death signal.)
void watch_signals(const tz::CancellationToken& token) {
  std::thread([token] {
    const sigset_t set = cancelling_signals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    token.cancel();
    const std::string sentence = tz::Error::cancelled().display() + "\n";
    if (!tz::cli::generation_started()) {
      // sigtimedwait takes a second signal during the grace as the end of it.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kCancelGrace);
      const timespec grace{static_cast<time_t>(seconds.count()), 0};
      (void)sigtimedwait(&set, nullptr, &grace);
      if (!tz::cli::generation_started()) {
        write_all(stderr, sentence);
        std::_Exit(1);
      }
    }
    if (sigwait(&set, &sig) == 0) {
      write_all(stderr, sentence);
      std::_Exit(1);
    }
  }).detach();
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
  const sigset_t set = cancelling_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

  tz::CancellationToken token;
  watch_signals(token);
  std::string out;
  auto result = tz::cli::execute(cli, token, out);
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
