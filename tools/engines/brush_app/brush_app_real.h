#pragma once
// The real mode of the stand-in trainer ("real" or "real=STEPS" in its modes): training is
// handed to the CPU trainer (cpu_trainer/) behind the same command line, console lines and
// export. "real=STEPS" trains STEPS steps in place of --total-train-iters and scales the other
// step counts of the command line with it; "threads=N" sets the worker threads (default: every
// core); "max-resolution=R" caps the training resolution below the command line's.
// --eval-split-every N (or the mode "eval-split-every=N") holds every N-th
// image out of training and evaluates on them. SIGINT and
// SIGTERM stop the run between two steps (exit 128 + signal, no model written).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "standin.h"

namespace standin {

// The option `name` of the parsed command line as a whole number; nothing when it is absent or
// not a number.
std::optional<uint64_t> number(const std::map<std::string, std::string>& opts,
                               const std::string& name);

int real_train_main(const std::map<std::string, std::string>& opts, const std::string& dataset,
                    const Modes& m);

}  // namespace standin
