#pragma once
// A scripted console of one whole trainer run that prints every line form the runtime tracker
// reads (see brush_app_console.cpp).
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

// Runs when the mode "full-console" is set: prints the console of a run of --total-train-iters
// iterations (default 1000) and exits without writing a model.
int console_main(const std::vector<std::string>& args, const Modes& m);

}  // namespace standin
