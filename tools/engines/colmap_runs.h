#pragma once
// The runs of the stand-in COLMAP: feature extraction into a COLMAP 4.x database, the matchers,
// vocabulary-tree retrieval, the mapper writing binary sparse models, and the failure switches
// the drivers handle (see colmap.cpp for the list).
#include <filesystem>
#include <string>
#include <vector>

#include "core/records/json.h"
#include "sfm/model/colmap_model.h"
#include "standin.h"

namespace standin_colmap {

using Args = std::vector<std::string>;

// The value after option `name`, else `fallback`.
std::string value_of(const Args& args, const std::string& name, std::string fallback = {});
// Prints `text` to stderr; the exit code 1.
int fail(const std::string& text);

int feature_extractor(const Args& args, const standin::Modes& m);
int matcher(const std::string& sub, const Args& args, const standin::Modes& m);
int vocab_tree_retriever(const Args& args, const standin::Modes& m);
int mapper(const std::string& sub, const Args& args, const standin::Modes& m);
int write_vocab_tree(const Args& args);
// model_aligner and model_transformer (colmap_align.cpp).
int model_aligner(const Args& args, const standin::Modes& m);
int model_transformer(const Args& args, const standin::Modes& m);
// The run failure switches shared by every run (crash, locked-db, fail-run, hang-run); a switch
// that applies ends the process.
void run_failures(const standin::Modes& m, const std::string& sub);
// The COLMAP 4.x database tables, as CREATE TABLE IF NOT EXISTS statements.
const char* database_schema();
// rigs.bin and frames.bin for a trivial rig per camera (rig id = camera id) and a frame per image
// (frame id = image id), so that a model of three files reads as a 4.x model.
tz::Status write_rigs_and_frames(const std::filesystem::path& folder, const tz::sfm::Model& model);
// Appends {"argv": [...], "cwd": "..."} to the file named by TZ_STANDIN_COLMAP_ARGV_LOG, with a
// "real" member when the real mode delegated the run.
void log_argv(int argc, char** argv, const tz::json::Value* real = nullptr);

}  // namespace standin_colmap
