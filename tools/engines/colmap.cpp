// Stand-in for the locked COLMAP 4.2.1 build. A subcommand dispatcher: every subcommand answers
// "-h" / "--help" with the banner and the options the pipeline checks for; "bundle_adjuster"
// also runs the Caspar execution probe. Other runs are added as the pipeline needs them.
//
// Modes (TZ_STANDIN_COLMAP_MODE or "<program>.mode"):
//   cuda                 banner says "with CUDA" (default: "without CUDA")
//   silent-cuda          banner says nothing about CUDA
//   wrong-version        banner names COLMAP 4.2.0 with another commit
//   legacy39             3.9 option names (SiftExtraction / SiftMatching)
//   no-gpu-options       no use_gpu options at all (unknown command family)
//   missing-option[=O]   help lacks option O (default --Mapper.fix_existing_frames)
//   caspar               bundle_adjuster and mapper offer the Caspar options; a CASPAR run passes
//   caspar-silent        like caspar, but the run never prints the Caspar creation line
//   exit-nonzero[=SUB]   "-h" of SUB (or every subcommand) exits 1
//   signal[=SUB]         the process kills itself with SIGKILL
//   hang[=SUB]           the process never ends
// Runs (feature_extractor, the matchers, vocab_tree_retriever, mapper) write a real COLMAP 4.x
// database and binary sparse models; their switches:
//   crash[=SUB]          the run dies by SIGSEGV
//   locked-db[=SUB]      the run reports a locked SQLite database and exits 1
//   fail-run[=SUB]       the run exits 1
//   hang-run[=SUB]       the run never ends
//   skip-features=NAME   feature_extractor stores no keypoints or descriptors for NAME
//   degenerate-pairs     matchers store only degenerate two-view geometries (config 1)
//   retrieval-prefix     vocab_tree_retriever prints its lines with a glog prefix
//   no-initial-pair      mapper finds no initial pair ("Failed to create any sparse model")
//   no-model             mapper exits 0 without writing a model
//   partial=K            mapper registers only K of its new images
//   regress-input        mapper started from an input model drops that model's last image and
//                        registers no new one
//   shift-input=D        mapper started from an input model moves that model's camera centres
//                        by D along x (its fixed frames come back in another frame)
//   bad-intrinsics       mapper writes a camera with an implausible focal length
//   init-ok=ID[:ID...]   the three switches above do not apply to a run started from one of
//                        these first images (--Mapper.init_image_id1)
//   caspar-fail          a mapper run with global Caspar bundle adjustment fails
//   ceres-fail           a mapper run without global Caspar bundle adjustment fails
// A mapper given --Mapper.constant_camera_list_path reads the list (decimal camera ids, one per
// line), names the ids in its output ("Constant cameras: 1 2") and fails on a missing list or a
// line that is not an id.
// spatial_matcher pairs every two images (like exhaustive_matcher); model_aligner fits the
// similarity onto its reference positions and refuses with "Alignment failed" (exit 1) above its
// maximum error; model_transformer applies a similarity file (colmap_align.cpp).
// real[=PATH]            the runs of feature_extractor, the matchers, mapper, image_registrator,
//                        bundle_adjuster (but its Caspar probe), model_aligner and
//                        image_undistorter are Debian's COLMAP 3.8 at work (colmap_real/); the
//                        switches above that end a run still apply
// TZ_STANDIN_COLMAP_ARGV_LOG names a file that receives one JSON line per start:
// {"argv": [...], "cwd": "..."}. "stand_in_vocab_tree PATH" writes the shipped vocabulary tree.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "colmap_real/real_mode.h"
#include "colmap_runs.h"
#include "engines/colmap/lock.h"
#include "standin.h"

namespace {

using Args = std::vector<std::string>;

std::string banner(const standin::Modes& m) {
  std::string version(tz::engines::kLockedColmapVersion);
  std::string commit(tz::engines::kLockedColmapShortCommit);
  if (m.has("wrong-version")) {
    version = "4.2.0";
    commit = "0a1b2c3";
  }
  std::string cuda = " without CUDA";
  if (m.has("cuda")) cuda = " with CUDA";
  if (m.has("silent-cuda")) cuda = "";
  return "COLMAP " + version + " (Commit " + commit + " on 2026-08-01" + cuda + ")";
}

std::vector<std::string> options_of(const std::string& sub, const standin::Modes& m) {
  const bool legacy = m.has("legacy39");
  const bool gpu_opts = !m.has("no-gpu-options");
  const std::string extraction = legacy ? "--SiftExtraction" : "--FeatureExtraction";
  const std::string matching = legacy ? "--SiftMatching" : "--FeatureMatching";
  const bool caspar = m.has("caspar") || m.has("caspar-silent");
  std::vector<std::string> o = {"-h [ --help ]", "--project_path"};
  auto add_matching = [&] {
    if (gpu_opts) {
      o.push_back(matching + ".use_gpu");
      o.push_back(matching + ".gpu_index");
    }
  };
  if (sub == "feature_extractor") {
    o.insert(o.end(),
             {"--database_path", "--image_path", "--image_list_path", "--ImageReader.camera_model",
              "--ImageReader.camera_params", "--ImageReader.mask_path",
              "--ImageReader.existing_camera_id", "--ImageReader.single_camera"});
    if (gpu_opts) {
      o.push_back(extraction + ".use_gpu");
      o.push_back(extraction + ".gpu_index");
    }
    o.push_back(extraction + ".max_image_size");
  } else if (sub == "sequential_matcher") {
    o.insert(o.end(), {"--database_path", "--SequentialMatching.overlap",
                       "--SequentialMatching.quadratic_overlap"});
    add_matching();
  } else if (sub == "exhaustive_matcher") {
    o.insert(o.end(), {"--database_path", "--ExhaustiveMatching.block_size"});
    add_matching();
  } else if (sub == "vocab_tree_matcher") {
    o.insert(o.end(), {"--database_path", "--VocabTreeMatching.vocab_tree_path",
                       "--VocabTreeMatching.match_list_path", "--VocabTreeMatching.num_images"});
    add_matching();
  } else if (sub == "matches_importer") {
    o.insert(o.end(), {"--database_path", "--match_list_path", "--match_type"});
    add_matching();
  } else if (sub == "mapper") {
    o.insert(o.end(), {"--database_path", "--image_path", "--input_path", "--output_path",
                       "--Mapper.image_list_path", "--Mapper.fix_existing_frames"});
    if (caspar)
      o.insert(o.end(), {"--Mapper.ba_local_backend", "--Mapper.ba_global_backend",
                         "--Mapper.ba_gpu_index"});
  } else if (sub == "spatial_matcher") {
    o.insert(o.end(), {"--database_path", "--SpatialMatching.ignore_z",
                       "--SpatialMatching.max_num_neighbors", "--SpatialMatching.max_distance"});
    add_matching();
  } else if (sub == "model_aligner") {
    o.insert(o.end(), {"--input_path", "--output_path", "--ref_images_path", "--ref_is_gps",
                       "--alignment_type", "--min_common_images", "--alignment_max_error",
                       "--transform_path"});
  } else if (sub == "model_transformer") {
    o.insert(o.end(), {"--input_path", "--output_path", "--transform_path"});
  } else if (sub == "bundle_adjuster") {
    o.insert(o.end(), {"--input_path", "--output_path", "--BundleAdjustment.backend"});
    if (caspar) o.push_back("--BundleAdjustmentCaspar.gpu_index");
  }
  if (m.has("missing-option")) {
    std::string drop = m.value("missing-option").value_or("--Mapper.fix_existing_frames");
    std::erase(o, drop);
  }
  return o;
}

int print_help(const std::string& sub, const standin::Modes& m) {
  standin::apply_failure_modes(m, sub, "stand-in colmap: help failed on request");
  std::cout << banner(m) << "\n\nOptions:\n";
  for (const auto& opt : options_of(sub, m)) std::cout << "  " << opt << " arg\n";
  return 0;
}

std::string option_value(const Args& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

int bundle_adjuster(const Args& args, const standin::Modes& m) {
  standin::apply_failure_modes(m, "bundle_adjuster_run",
                               "stand-in colmap: bundle adjustment failed");
  const std::string backend = option_value(args, "--BundleAdjustment.backend");
  const std::string output = option_value(args, "--output_path");
  if (backend == "CASPAR") {
    if (!m.has("caspar") && !m.has("caspar-silent")) {
      std::cerr << "unrecognised option '--BundleAdjustmentCaspar.gpu_index'\n";
      return 1;
    }
    if (!m.has("caspar-silent"))
      std::cerr << "I20260801 bundle_adjustment.cc] Creating Caspar bundle adjuster on GPU "
                << option_value(args, "--BundleAdjustmentCaspar.gpu_index") << "\n";
  }
  if (output.empty()) {
    std::cerr << "stand-in colmap: --output_path is required\n";
    return 1;
  }
  // An empty binary point list: the number of points as a little-endian 64-bit integer.
  std::ofstream out(std::filesystem::path(output) / "points3D.bin", std::ios::binary);
  const uint64_t zero = 0;
  out.write(reinterpret_cast<const char*>(&zero), sizeof zero);
  if (!out) {
    std::cerr << "stand-in colmap: cannot write " << output << "/points3D.bin\n";
    return 1;
  }
  std::cout << "Bundle adjustment report: stand-in\n";
  return 0;
}

using Handler = std::function<int(const Args&, const standin::Modes&)>;
std::map<std::string, Handler> make_handlers();

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = make_handlers();
  return table;
}

std::map<std::string, Handler> make_handlers() {
  std::map<std::string, Handler> table = {
      {"bundle_adjuster", bundle_adjuster},
      {"feature_extractor", standin_colmap::feature_extractor},
      {"vocab_tree_retriever", standin_colmap::vocab_tree_retriever},
      {"model_aligner", standin_colmap::model_aligner},
      {"model_transformer", standin_colmap::model_transformer},
  };
  for (const char* sub : {"exhaustive_matcher", "sequential_matcher", "matches_importer",
                          "vocab_tree_matcher", "spatial_matcher"})
    table[sub] = [s = std::string(sub)](const Args& a, const standin::Modes& m) {
      return standin_colmap::matcher(s, a, m);
    };
  for (const char* sub : {"mapper", "pose_prior_mapper"})
    table[sub] = [s = std::string(sub)](const Args& a, const standin::Modes& m) {
      return standin_colmap::mapper(s, a, m);
    };
  return table;
}

const std::vector<std::string>& known_subcommands() {
  static const std::vector<std::string> subs = {"feature_extractor",
                                                "sequential_matcher",
                                                "exhaustive_matcher",
                                                "matches_importer",
                                                "vocab_tree_matcher",
                                                "vocab_tree_retriever",
                                                "mapper",
                                                "pose_prior_mapper",
                                                "bundle_adjuster",
                                                "image_undistorter",
                                                "image_registrator",
                                                "model_converter",
                                                "model_aligner",
                                                "model_transformer",
                                                "spatial_matcher"};
  return subs;
}

}  // namespace

int main(int argc, char** argv) {
  standin::log_call("colmap", argc, argv);
  const standin::Modes modes = standin::Modes::load("COLMAP", argv[0]);
  if (argc >= 2 && modes.has("real")) {
    const std::string sub = argv[1];
    const Args args(argv + 2, argv + argc);
    const bool help = args.size() == 1 && (args[0] == "-h" || args[0] == "--help");
    if (!help && standin_colmap::real::delegates(sub, args))
      return standin_colmap::real::run(sub, args, modes, argc, argv);
  }
  standin_colmap::log_argv(argc, argv);
  if (argc < 2) {
    std::cout << banner(modes) << "\n\nUsage:\n  colmap [command] [options]\n";
    return 0;
  }
  const std::string sub = argv[1];
  const Args args(argv + 2, argv + argc);
  const bool help = args.size() == 1 && (args[0] == "-h" || args[0] == "--help");
  if (sub == "stand_in_vocab_tree") return standin_colmap::write_vocab_tree(args);
  bool known = false;
  for (const auto& s : known_subcommands()) known = known || s == sub;
  if (!known) {
    std::cerr << "stand-in colmap: unknown command " << sub << "\n";
    return 1;
  }
  if (help) return print_help(sub, modes);
  auto it = handlers().find(sub);
  if (it == handlers().end()) {
    std::cerr << "stand-in colmap: " << sub << " runs are not available in this stand-in yet\n";
    return 2;
  }
  return it->second(args, modes);
}
