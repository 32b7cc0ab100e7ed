/*
 * Turns the parsed command line and the modes into options for the CPU trainer, runs it on the
 * dataset and maps the outcome to an exit code. Signal handlers reach the running training only
 * through two atomics: one is handed to the trainer as its stop flag, the other keeps the signal
 * number for the exit code.
 */
#include "brush_app_real.h"

#include <signal.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

#include "cpu_trainer/trainer.h"

namespace standin {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

extern "C" void on_stop_signal(int sig) {
  // The number is stored before the flag, so whoever sees the stop flag set also finds its signal.
  g_signal.store(sig);
  g_stop.store(true);
}

}  // namespace

std::optional<uint64_t> number(const std::map<std::string, std::string>& opts,
                               const std::string& name) {
  auto it = opts.find(name);
  if (it == opts.end()) return std::nullopt;
  // Text without leading digits and a value too large for 64 bits both throw, and end up like an
  // absent option: the caller's default applies.
  try {
    return std::stoull(it->second);
  } catch (...) {
    return std::nullopt;
  }
}

int real_train_main(const std::map<std::string, std::string>& opts, const std::string& dataset,
                    const Modes& m) {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  // train_main has already set SIGTERM to be ignored in this mode; installing the handler would
  // undo that.
  if (!m.has("ignore-sigterm")) ::sigaction(SIGTERM, &sa, nullptr);

  tz::trainer::TrainOptions o;
  const uint64_t asked = number(opts, "--total-train-iters").value_or(30000);
  uint64_t total = asked;
  if (auto budget = m.value("real")) total = std::max<uint64_t>(1, std::stoull(*budget));
  // Step counts of the command line are meant for the asked length of the run.
  auto scaled = [&](uint64_t v) {
    // With 30000 steps asked and "real=300", a start at 500 becomes 5. The floor of 1 keeps small
    // counts from vanishing.
    return std::max<uint64_t>(
        1, static_cast<uint64_t>(double(v) * total / std::max<uint64_t>(1, asked)));
  };
  o.total_steps = total;
  o.max_resolution = static_cast<uint32_t>(number(opts, "--max-resolution").value_or(0));
  if (auto r = m.value("max-resolution")) {
    const auto cap = static_cast<uint32_t>(std::stoul(*r));
    // Zero means no limit was given, so the cap is taken as it is; min() would keep the zero.
    o.max_resolution = o.max_resolution ? std::min(o.max_resolution, cap) : cap;
  }
  // Refinements closer than 50 steps apart grow splats before their gradients mean anything.
  o.refine_every = std::max<uint64_t>(50, scaled(number(opts, "--refine-every").value_or(200)));
  o.max_splats = number(opts, "--max-splats");
  o.growth_start = scaled(number(opts, "--growth-start-iter").value_or(500));
  if (auto stop = number(opts, "--growth-stop-iter")) o.growth_stop = scaled(*stop);
  o.sh_degree = static_cast<int>(number(opts, "--sh-degree").value_or(3));
  o.seed = number(opts, "--seed").value_or(42);
  o.holdout_every = static_cast<uint32_t>(number(opts, "--eval-split-every").value_or(0));
  if (auto split = m.value("eval-split-every"); split && !o.holdout_every)
    o.holdout_every = static_cast<uint32_t>(std::stoul(*split));
  o.eval_every = number(opts, "--eval-every").value_or(0);
  // Zero must skip the scaling, which would raise it to 1.
  if (o.eval_every) o.eval_every = scaled(o.eval_every);
  o.threads = std::max(1u, std::thread::hardware_concurrency());
  if (auto t = m.value("threads")) o.threads = std::max(1u, static_cast<unsigned>(std::stoul(*t)));
  const std::filesystem::path dir = opts.count("--export-path") ? opts.at("--export-path") : ".";
  std::string name = opts.count("--export-name") ? opts.at("--export-name") : "export.ply";
  if (m.has("alternate-name")) name += ".ply";
  o.export_path = dir / name;

  auto say = [](const std::string& line) {
    std::cout << "INFO brush_process: " << line << "\n";
    std::cout.flush();
  };
  auto result = tz::trainer::train(dataset, o, say, &g_stop);
  if (!result) {
    if (result.error().is_cancelled()) {
      // SIGINT gives 130 and SIGTERM 143; SIGTERM also stands in when no number was recorded.
      const int sig = g_signal.load() ? g_signal.load() : SIGTERM;
      std::cerr << "Training stopped by signal " << sig << "\n";
      return 128 + sig;
    }
    std::cerr << "Error: " << result.error().display() << "\n";
    return 1;
  }
  say("Training loop completed");
  say("Done training!");
  return 0;
}

}  // namespace standin
