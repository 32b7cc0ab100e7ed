/*
 * Turns a mode text into name/value tokens and makes the running program fail as those tokens ask.
 * A caller gets a Modes from load, which hands the text it finds to parse, and passes it to
 * apply_failure_modes with the current step. Separately, log_call records the start and arms the
 * exit-time record, so it has to run before any failure mode does.
 */
#include "standin.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace standin {

Modes Modes::parse(std::string_view text) {
  Modes m;
  m.text_ = std::string(text);
  size_t start = 0;
  // The bound is inclusive: the last token sets end to size, so start becomes size + 1 and the
  // loop stops. "hang, signal=x" gives "hang" without a value and "signal" with "x"; empty tokens
  // are dropped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view tok = text.substr(start, end - start);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\n')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r'))
      tok.remove_suffix(1);
    if (!tok.empty()) {
      size_t eq = tok.find('=');
      if (eq == std::string_view::npos)
        m.tokens_.emplace_back(std::string(tok), std::nullopt);
      else
        m.tokens_.emplace_back(std::string(tok.substr(0, eq)), std::string(tok.substr(eq + 1)));
    }
    start = end + 1;
  }
  return m;
}

Modes Modes::load(std::string_view engine, const char* argv0) {
  std::string var = "TZ_STANDIN_" + std::string(engine) + "_MODE";
  // A variable that is set but empty still wins over the marker file and gives no tokens.
  if (const char* v = std::getenv(var.c_str())) return parse(v);
  std::ifstream in(std::string(argv0) + ".mode");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
  }
  return parse("");
}

bool Modes::has(std::string_view name) const {
  for (const auto& [k, v] : tokens_)
    if (k == name) return true;
  return false;
}

// The first match decides, and a token without a value gives nullopt just like an absent one; has
// tells them apart.
std::optional<std::string> Modes::value(std::string_view name) const {
  for (const auto& [k, v] : tokens_)
    if (k == name) return v;
  return std::nullopt;
}

bool Modes::applies(std::string_view name, std::string_view scope) const {
  // Looks past a non-matching value, so "hang=a,hang=b" applies to both scopes.
  for (const auto& [k, v] : tokens_)
    if (k == name && (!v || *v == scope)) return true;
  return false;
}

namespace {

struct RunTimes {
  long long start_ns = 0;
  std::string label;
};
RunTimes* g_times = nullptr;

long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void note_times(std::string_view engine, int argc, char** argv) {
  // A repeated call keeps the first start time and registers no second exit handler.
  if (g_times) return;
  const char* path = std::getenv("TZ_STANDIN_TIMES_LOG");
  if (!path || !*path) return;
  g_times = new RunTimes{wall_ns(), std::string(engine) + " " + (argc > 1 ? argv[1] : "")};
  std::atexit([] {
    const char* p = std::getenv("TZ_STANDIN_TIMES_LOG");
    if (!p || !*p || !g_times) return;
    if (FILE* f = std::fopen(p, "a")) {
      std::fprintf(f, "%lld %lld %s\n", g_times->start_ns, wall_ns(), g_times->label.c_str());
      std::fclose(f);
    }
  });
}

}  // namespace

void log_call(std::string_view engine, int argc, char** argv) {
  note_times(engine, argc, argv);
  const char* path = std::getenv("TZ_STANDIN_CALL_LOG");
  if (!path || !*path) return;
  std::string line(engine);
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  line += '\n';
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

void hang_forever() {
  // pause returns once a signal handler has run, hence the loop.
  for (;;) pause();
}

void apply_failure_modes(const Modes& m, std::string_view scope, std::string_view what) {
  if (m.applies("hang", scope)) hang_forever();
  if (m.applies("signal", scope)) {
    // SIGKILL skips exit-time flushing, so buffered output would be lost without this.
    std::cout.flush();
    ::kill(::getpid(), SIGKILL);
  }
  if (m.applies("exit-nonzero", scope)) {
    std::cerr << what << "\n";
    std::exit(1);
  }
}

}  // namespace standin
