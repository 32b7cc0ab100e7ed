/*
 * Turns a 4.x command line into the arguments of a 3.8 run, plus the notes on what changed.
 * `pairs_of` splits the arguments into name and value pairs; `translate` takes each pair through
 * `renamed`, then the special cases, then a check against the names 3.8's help lists. A caller
 * asks `run_subcommand` first, to know whose help to read, fills `known` with `options_of_help`,
 * and only then calls `translate`. No files or processes are touched here, and only constant
 * tables outlive a call.
 */
#include "options.h"

#include <map>
#include <regex>
#include <utility>

namespace standin_colmap::real {

namespace {

bool is_mapper(const std::string& sub) {
  return sub == "mapper" || sub == "image_registrator";
}

bool is_matcher(const std::string& sub) {
  return sub == "sequential_matcher" || sub == "exhaustive_matcher" || sub == "matches_importer" ||
         sub == "vocab_tree_matcher";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The option pairs of a command line; "--name=value" is split, a name without a value keeps an
// empty one.
std::vector<std::pair<std::string, std::string>> pairs_of(const Args& args) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The split is at the first '=', so "--a=b=c" gives "--a" and "b=c".
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      out.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // Only a leading "--" marks the next argument as a name, so a negative number such as "-1"
      // is still taken as a value.
      out.emplace_back(a, args[i + 1]);
      ++i;
    } else {
      out.emplace_back(a, std::string());
    }
  }
  return out;
}

// 4.x names that 3.8 spells differently for the same meaning.
std::string renamed(const std::string& sub, const std::string& name) {
  static const std::map<std::string, std::string> mapper_names = {
      {"--Mapper.image_list_path", "--image_list_path"},
      {"--Mapper.fix_existing_frames", "--Mapper.fix_existing_images"},
      {"--Mapper.random_seed", "--random_seed"},
  };
  if (is_mapper(sub))
    if (auto it = mapper_names.find(name); it != mapper_names.end()) return it->second;
  // Only the prefix changes: "--FeatureMatching.use_gpu" becomes "--SiftMatching.use_gpu". Whether
  // 3.8 knows the result is checked later, in `translate`.
  for (auto [from, to] : {std::pair{"--FeatureExtraction.", "--SiftExtraction."},
                          std::pair{"--FeatureMatching.", "--SiftMatching."}})
    if (name.starts_with(from)) return to + name.substr(std::string(from).size());
  return name;
}

}  // namespace

std::string run_subcommand(const std::string& subcommand, bool have_legacy_vocab_tree) {
  if (subcommand == "vocab_tree_matcher" && !have_legacy_vocab_tree) return "exhaustive_matcher";
  return subcommand;
}

// The first occurrence wins. An option given without a value yields an empty string, which callers
// must tell apart from an absent one.
std::optional<std::string> option(const Args& args, const std::string& name) {
  for (const auto& [k, v] : pairs_of(args))
    if (k == name) return v;
  return std::nullopt;
}

std::set<std::string> options_of_help(const std::string& help) {
  // The name must follow whitespace, a '[' or the start, so dashes inside a word do not match.
  // Group 2 leaves that leading character out.
  static const std::regex token(R"((^|[\s\[])(--[A-Za-z][A-Za-z0-9_.]*))");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), token);
       it != std::sregex_iterator(); ++it)
    out.insert((*it)[2].str());
  return out;
}

Translation translate(const TranslationInputs& in) {
  const bool tree = in.legacy_vocab_tree.has_value();
  Translation t;
  // `known` must come from the help of this same subcommand, or valid options would be dropped.
  t.subcommand = run_subcommand(in.subcommand, tree);
  // The notes are printed with the run's output, which the pipeline reads for the matching
  // phase: they say what runs, and a loop detection that does not run is said to be skipped.
  if (t.subcommand != in.subcommand)
    t.emulated.push_back(in.subcommand + " runs as " + t.subcommand +
                         " (no vocab tree in COLMAP 3.8's format here)");
  const auto given = pairs_of(in.args);
  bool loop_detection = false;
  // Found before the main loop because the last occurrence decides; a bare option counts as on.
  for (const auto& [name, value] : given)
    if (name == "--SequentialMatching.loop_detection") loop_detection = value != "0";
  bool gpu_switch = false;
  for (const auto& [given_name, given_value] : given) {
    const std::string shown = given_value.empty() ? given_name : given_name + " " + given_value;
    std::string name = renamed(t.subcommand, given_name);
    std::string value = given_value;
    // Dropped even when 3.8 knows the option, since the run uses no GPU.
    if (name.ends_with("gpu_index")) {
      t.dropped.push_back(shown);
      continue;
    }
    if (ends_with(name, ".use_gpu")) {
      gpu_switch = true;
      if (value != "0")
        t.emulated.push_back(given_name + " " + value + " runs with " + name + " 0");
      value = "0";
    }
    if (name == "--database_path" && in.legacy_database) value = *in.legacy_database;
    if (name == "--Mapper.fix_existing_images")
      t.emulated.push_back(given_name + " as " + name + " (one frame per image)");
    if (name == "--VocabTreeMatching.vocab_tree_path" && tree) value = *in.legacy_vocab_tree;
    if (name == "--SequentialMatching.loop_detection" && loop_detection && !tree) {
      t.emulated.push_back("loop detection skipped (" + shown +
                           " given, no vocab tree in COLMAP 3.8's format here): sequential "
                           "matching of neighbouring images only");
      value = "0";
    }
    // Handled before the `known` check, so the option is noted as emulated and not also as
    // dropped.
    if (is_mapper(t.subcommand) && name == "--Mapper.constant_camera_list_path") {
      t.emulated.push_back(shown +
                           ": the listed cameras and the fixed images are put back where the input "
                           "model had them after the run" +
                           (in.fix_intrinsics ? "; every camera of the input model is listed, so "
                                                "no intrinsics are refined, those of new cameras "
                                                "included"
                                              : ""));
      continue;
    }
    if (in.fix_intrinsics &&
        (name == "--Mapper.ba_refine_focal_length" || name == "--Mapper.ba_refine_extra_params" ||
         name == "--Mapper.ba_refine_principal_point"))
      continue;  // appended below, switched off
    if (name == "--SequentialMatching.vocab_tree_path") {
      if (!tree) {
        t.dropped.push_back(shown);
        continue;
      }
      value = *in.legacy_vocab_tree;
    }
    // The 3.8 name is looked up, so renaming has to come first.
    if (!in.known.contains(name)) {
      t.dropped.push_back(shown);
      continue;
    }
    t.args.push_back(name);
    // A bare option stays bare unless a value was set above: "--SiftExtraction.use_gpu" alone is
    // passed on with "0".
    if (!given_value.empty() || value != given_value) t.args.push_back(value);
  }
  // The loop left out the caller's own values for these three, so each appears once, as "0".
  if (in.fix_intrinsics && is_mapper(t.subcommand))
    for (const char* refine :
         {"--Mapper.ba_refine_focal_length", "--Mapper.ba_refine_principal_point",
          "--Mapper.ba_refine_extra_params"})
      if (in.known.contains(refine)) t.args.insert(t.args.end(), {refine, "0"});
  // COLMAP 3.8 would otherwise try its OpenGL or CUDA SiftGPU.
  if (!gpu_switch) {
    // Mappers and other subcommands get an empty name here, and nothing is appended for them.
    const std::string gpu = t.subcommand == "feature_extractor" ? "--SiftExtraction.use_gpu"
                            : is_matcher(t.subcommand)          ? "--SiftMatching.use_gpu"
                                                                : "";
    if (!gpu.empty() && in.known.contains(gpu)) t.args.insert(t.args.end(), {gpu, "0"});
  }
  return t;
}

}  // namespace standin_colmap::real
