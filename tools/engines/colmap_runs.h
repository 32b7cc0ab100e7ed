#pragma once
// The runs of the stand-in COLMAP: feature extraction into a COLMAP 4.x database, the matchers,
// vocabulary-tree retrieval, the mapper writing binary sparse models, and the failure switches
// the drivers handle (see colmap.cpp for the list).
#include <string>
#include <vector>

#include "standin.h"

namespace standin_colmap {

using Args = std::vector<std::string>;

int feature_extractor(const Args& args, const standin::Modes& m);
int matcher(const std::string& sub, const Args& args, const standin::Modes& m);
int vocab_tree_retriever(const Args& args, const standin::Modes& m);
int mapper(const std::string& sub, const Args& args, const standin::Modes& m);
int write_vocab_tree(const Args& args);
// Appends {"argv": [...], "cwd": "..."} to the file named by TZ_STANDIN_COLMAP_ARGV_LOG.
void log_argv(int argc, char** argv);

}  // namespace standin_colmap
