#pragma once
// The command line translation of the stand-in COLMAP's real mode: a command line the pipeline
// wrote for the locked COLMAP 4.2.1 build becomes one that Debian's COLMAP 3.8 accepts. Options
// are renamed to 3.8's names, the GPU is switched off, options 3.8 does not know are dropped, a
// vocabulary-tree search without a tree 3.8 can read becomes exhaustive matching, and the mapper's
// constant camera list is emulated (fixed_cameras.h). Every change is noted so that the argv log
// shows what the real run was given.
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin_colmap::real {

using Args = std::vector<std::string>;

struct Translation {
  std::string subcommand;
  Args args;
  std::vector<std::string> dropped;   // "--Option value" as the pipeline gave it
  std::vector<std::string> emulated;  // one sentence per changed meaning
};

struct TranslationInputs {
  std::string subcommand;
  Args args;  // the pipeline's options, after the subcommand
  // The options 3.8's help lists for the subcommand the run ends up with (see `run_subcommand`).
  std::set<std::string> known;
  // The database path the 3.8 run uses in place of the pipeline's.
  std::optional<std::string> legacy_database;
  // A vocabulary tree in 3.8's format, when one is available.
  std::optional<std::string> legacy_vocab_tree;
  // A mapper run whose constant camera list names every camera of its input model: bundle
  // adjustment then refines no intrinsics at all, those of new cameras included (3.8 cannot
  // hold only some cameras constant).
  bool fix_intrinsics = false;
};

// The 3.8 subcommand that a 4.x subcommand runs as (vocab_tree_matcher without a 3.8 tree runs as
// exhaustive_matcher).
std::string run_subcommand(const std::string& subcommand, bool have_legacy_vocab_tree);

Translation translate(const TranslationInputs& in);

// The option names of a 3.8 help text ("--Name" tokens).
std::set<std::string> options_of_help(const std::string& help);

// The value of option `name` in `args` ("--name value" or "--name=value"); none when absent.
std::optional<std::string> option(const Args& args, const std::string& name);

}  // namespace standin_colmap::real
