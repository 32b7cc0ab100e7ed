#pragma once
// The training mode of the stand-in trainer (see brush_app_train.cpp for what it does and the
// modes that make it fail).
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

// `args` is the whole command line after the program name; `dataset` is its positional argument
// (an existing path).
int train_main(const std::vector<std::string>& args, const std::string& dataset, const Modes& m);

}  // namespace standin
