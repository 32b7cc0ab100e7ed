/*
 * Turns argv into either a Cli, holding one filled command record, or a ParseExit that tells the
 * caller what to print and which status to end with. The parser library writes option values
 * straight into local records, so these must stay alive until parsing is done, and their contents
 * are copied into the Cli afterwards. Before that, prescan looks at the raw arguments and ends
 * early on mistakes it words itself. Shared options come from small helpers that bind to a
 * separate record for each subcommand. Checks here concern spelling, allowed words and
 * combinations; no path is looked up on disk.
 */
#include "bin/korvanthium/cli.h"

#include <CLI/CLI.hpp>
#include <regex>

#include "media/video/probe.h"

namespace tz::cli {

namespace {

// Paths are taken unchanged; an empty value is refused.
const CLI::Validator kNonEmpty(
    [](std::string& s) {
      // CLI11 reads an empty result as success and any other text as the error message.
      return s.empty() ? std::string("an empty path is not accepted") : std::string();
    },
    "PATH");

// Checks the form only and leaves the text as typed, so upper-case digits pass and stay upper case
// in the record; generate normalises the value when it uses it.
const CLI::Validator kUuid(
    [](std::string& s) {
      // Static, so the pattern is compiled on first use and not again for later checks.
      static const std::regex re(
          "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
      return std::regex_match(s, re) ? std::string() : "invalid UUID: " + s;
    },
    "UUID");

// A decimal floating-point number in the one syntax of the system's numbers (media::parse_decimal):
// an optional sign, digits with an optional fraction and exponent, or inf / infinity / nan; no
// white space at either end, no hexadecimal form.
const CLI::Validator kDecimal(
    [](std::string& s) {
      return media::parse_decimal(s) ? std::string() : "invalid decimal number: '" + s + "'";
    },
    "DECIMAL");

// Every option and flag may be given at most once.
template <class O>
O* once(O* o) {
  // For flags, CLI11 would otherwise accept repeats and keep the last; with Throw, giving
  // "--inspect" twice is a parse error. The same pointer is returned so that calls can be chained.
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

// Raw targets of the policy options. The retry choice is kept as text because the option takes a
// written word, and the two numbers stay empty unless given, which lets later code tell "not
// given" from a value.
struct PolicyOpts {
  std::string auto_retry = "true";
  std::optional<double> ratio;
  std::optional<double> fps;
  // Meaningful only after parsing. The membership check admits just "true" and "false", so
  // comparing with "true" loses nothing.
  PolicyArgs args() const { return PolicyArgs{auto_retry == "true", ratio, fps}; }
};

// Binds the options to p by reference, so p must outlive the parse.
void add_policy(CLI::App* sub, PolicyOpts& p) {
  once(sub->add_option("--auto-retry", p.auto_retry))
      ->option_text("AUTO_RETRY [default: true] [possible values: true, false]")
      ->check(CLI::IsMember({"true", "false"}));
  // Only the number's syntax is checked here; an out-of-range ratio such as 5 passes the parser
  // and reaches build_policy, which validates the whole policy.
  auto* ratio =
      once(sub->add_option("--frame-sampling-ratio", p.ratio,
                           "Fraction of source frames for the first extraction (0.001..=1)"))
          ->option_text("FRAME_SAMPLING_RATIO")
          ->check(kDecimal);
  auto* fps =
      once(sub->add_option("--frame-sampling-fps", p.fps,
                           "Shared video target FPS. Mutually exclusive with the legacy ratio"))
          ->option_text("FRAME_SAMPLING_FPS")
          ->check(kDecimal);
  // CLI11 records an exclusion on both options, so one call refuses the pair in either order.
  ratio->excludes(fps);
}

CLI::Option* add_quality(CLI::App* sub, std::string& q) {
  // The parser does not touch the target when the option is absent, so the default has to be
  // stored here; the option text merely displays it.
  q = "balanced";
  return once(sub->add_option("--quality", q))
      ->option_text("QUALITY [default: balanced] [possible values: fast, balanced, high]")
      ->check(CLI::IsMember({"fast", "balanced", "high"}));
}

template <class T>
CLI::Option* add_path(CLI::App* sub, const std::string& name, T& target, const std::string& help,
                      const std::string& value_name) {
  // T is a path or an optional path; an optional one stays empty when the option is not given.
  return once(sub->add_option(name, target, help))->option_text(value_name)->check(kNonEmpty);
}

// The GPU is an opaque text, which may be empty; every other option's empty value is a usage
// error.
constexpr std::string_view kEmptyGpu = "--gpu=";

// Refusals that the parser library does not word well: an unknown subcommand name (reported as
// such rather than as a missing subcommand), an empty "--x=" (the parser library would take the
// next argument as its value) and a value given to a flag.
std::optional<ParseExit> prescan(int argc, const char* const* argv) {
  // Must list the same names as the subcommands added in parse: a name left out here is refused
  // before the parser sees it.
  static const char* const kSubcommands[] = {"health",  "probe",    "plan",
                                             "extract", "generate", "help"};
  bool seen_subcommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    // The first '=' must also be the last character, so "--output=" is refused but "--output=a="
    // is not. The size test lets a bare "--=" through to the parser.
    if (a.starts_with("--") && a.size() > 3 && a.back() == '=' && a.find('=') == a.size() - 1 &&
        a != kEmptyGpu) {
      std::string option(a.substr(0, a.size() - 1));
      return ParseExit{2,
                       "error: an empty value is not accepted for " + option +
                           "\n\nFor more information, try '--help'.\n",
                       false};
    }
    // The next argument is this option's value, not a subcommand: in "--engine-dir tools health",
    // "tools" is skipped and "health" is judged.
    if (a == "--engine-dir") {
      ++i;
      continue;
    }
    if (a.starts_with("--inspect=") || a.starts_with("--accept-small-image-warning=")) {
      std::string flag(a.substr(0, a.find('=')));
      return ParseExit{2, "error: unexpected value for flag " + flag + ": it takes no value\n",
                       false};
    }
    // Only the first bare word is judged as a subcommand; later ones are inputs or option values,
    // such as "a.mp4" in "probe a.mp4".
    if (a.starts_with("-") || seen_subcommand) continue;
    seen_subcommand = true;
    bool known = false;
    for (const char* s : kSubcommands) known = known || a == s;
    if (!known)
      return ParseExit{2,
                       "error: unrecognized subcommand '" + std::string(a) +
                           "'\n\nFor more information, try '--help'.\n",
                       false};
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, ParseExit> parse(int argc, const char* const* argv) {
  CLI::App app("Quintavor local pipeline CLI", "korvanthium");
  app.set_version_flag("-V,--version", std::string("korvanthium ") + kVersion);
  app.require_subcommand(1, 1);
  // Lets "--engine-dir" also stand after the subcommand. Subcommands copy this setting when they
  // are created, so it has to come before the first add_subcommand.
  app.fallthrough();

  std::string engine_dir;
  auto* engine_opt =
      once(app.add_option(
               "--engine-dir", engine_dir,
               "Override the bundled engine directory (also supports TREMOZIN_ENGINE_DIR)"))
          ->option_text("ENGINE_DIR")
          ->check(kNonEmpty);

  auto* health = app.add_subcommand("health", "Validate FFmpeg, FFprobe, CPU COLMAP and Brush");
  ProbeCmd probe_cmd;
  auto* probe = app.add_subcommand("probe", "Read video metadata or image-sequence information");
  once(probe->add_option("input", probe_cmd.input))
      ->option_text("INPUT")
      ->required()
      ->check(kNonEmpty);

  PolicyOpts plan_policy;
  PlanCmd plan_cmd;
  auto* plan = app.add_subcommand("plan", "Show the video frame plan or image-sequence plan");
  add_policy(plan, plan_policy);
  once(plan->add_option("input", plan_cmd.input))
      ->option_text("INPUT")
      ->required()
      ->check(kNonEmpty);
  add_quality(plan, plan_cmd.quality);

  PolicyOpts extract_policy;
  ExtractCmd extract_cmd;
  auto* extract = app.add_subcommand(
      "extract", "Prepare video frames or an image sequence and optional COLMAP masks");
  add_policy(extract, extract_policy);
  once(extract->add_option("input", extract_cmd.input))
      ->option_text("INPUT")
      ->required()
      ->check(kNonEmpty);
  add_path(extract, "--output", extract_cmd.output, "", "OUTPUT")->required();
  add_quality(extract, extract_cmd.quality);

  PolicyOpts gen_policy;
  GenerateCmd gen;
  std::vector<std::string> gen_inputs;
  auto* generate = app.add_subcommand(
      "generate", "Run the end-to-end pipeline after all fixed engine CLIs are verified");
  add_policy(generate, gen_policy);
  // Takes several values, so once() is not applied. They are collected as strings and become paths
  // after the parse.
  auto* inputs =
      generate->add_option("input", gen_inputs)->option_text("INPUT ...")->check(kNonEmpty);
  auto* manifest =
      add_path(generate, "--input-manifest", gen.input_manifest,
               "Ordered shared input JSON, including per-set projections and confirmed answers",
               "INPUT_MANIFEST");
  auto* model =
      add_path(generate, "--colmap-model", gen.colmap_model,
               "Temporarily unavailable: direct COLMAP imports are disabled", "COLMAP_MODEL");
  auto* images = add_path(generate, "--images", gen.images, "", "IMAGES");
  auto* database = add_path(generate, "--database", gen.database, "", "DATABASE");
  once(generate->add_option("--image-order", gen.image_order))
      ->option_text("IMAGE_ORDER [possible values: sequential, exhaustive]")
      ->check(CLI::IsMember({"sequential", "exhaustive"}));
  once(generate->add_flag("--accept-small-image-warning", gen.accept_small_image_warning))
      ->disable_flag_override();
  once(generate->add_option("--source-project", gen.source_project))
      ->option_text("SOURCE_PROJECT")
      ->check(kUuid);
  once(generate->add_option("--model-condition", gen.model_condition))
      ->option_text("MODEL_CONDITION [possible values: good, appearance, geometry, unsure]")
      ->check(CLI::IsMember({"good", "appearance", "geometry", "unsure"}));
  once(generate->add_option("--camera-relation", gen.camera_relation))
      ->option_text("CAMERA_RELATION [possible values: same, different, unsure]")
      ->check(CLI::IsMember({"same", "different", "unsure"}));
  once(generate->add_flag("--inspect", gen.inspect,
                          "Print metadata/plans only; no task or generation process is created"))
      ->disable_flag_override();
  add_path(generate, "--projects-root", gen.projects_root,
           "Override the remembered projects root (useful for diagnostics)", "PROJECTS_ROOT");
  once(generate->add_option("--gpu", gen.gpu,
                            "Select a concrete Brush-compatible GPU by the opaque device ID "
                            "reported by `generate --inspect`"))
      ->option_text("GPU");
  add_quality(generate, gen.quality);
  gen.video_projection = "auto";
  once(generate->add_option("--video-projection", gen.video_projection))
      ->option_text(
          "VIDEO_PROJECTION [default: auto] [possible values: auto, perspective, equirectangular]")
      ->check(CLI::IsMember({"auto", "perspective", "equirectangular"}));
  // A manifest, a COLMAP model and positional inputs are alternative sources, and any two together
  // are refused.
  manifest->excludes(inputs)->excludes(model);
  // Unlike an exclusion, needs works one way, so the model and the images each name the other:
  // giving just one is an error. The database may be left out, but cannot come without the model.
  model->excludes(inputs)->needs(images);
  images->needs(model);
  database->needs(model);

  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::vector<std::string> help_topic;
  help_cmd->add_option("subcommand", help_topic);

  if (argc <= 1) return ParseExit{2, app.help(), false};
  // Has to run before app.parse, which would otherwise report these mistakes in its own words or
  // take a neighbouring argument as the missing value.
  if (auto early = prescan(argc, argv)) return *early;

  // "--gpu=" is handed to the parser as "--gpu" with an empty value of its own.
  std::vector<const char*> args;
  // After "--" everything is positional, so a later "--gpu=" is passed on unchanged as an input.
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") options = false;
    if (options && i > 0 && argv[i] == kEmptyGpu) {
      // "generate --gpu= a.mp4" becomes "--gpu", "", "a.mp4"; without the separate empty argument
      // the parser would take "a.mp4" as the GPU.
      args.push_back("--gpu");
      args.push_back("");
    } else {
      args.push_back(argv[i]);
    }
  }
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version requests as exceptions with exit code 0. Its other codes are
    // all turned into status 2 below.
    if (e.get_exit_code() == 0) {
      // --help or --version: CLI11 carries the text in the exception for version, and the help
      // of the subcommand that was asked.
      std::string text;
      if (dynamic_cast<const CLI::CallForVersion*>(&e)) {
        text = std::string(e.what()) + "\n";
      } else {
        CLI::App* target = &app;
        // At most one subcommand can be parsed, so "plan --help" gives the page of plan and a
        // plain "--help" keeps the program's own.
        for (auto* sub : app.get_subcommands()) target = sub;
        text = target->help();
      }
      return ParseExit{0, text, true};
    }
    std::string msg = e.what();
    return ParseExit{2, "error: " + msg + "\n\nFor more information, try '--help'.\n", false};
  }

  if (help_cmd->parsed()) {
    // The program's own page: App::help would hand over to the parsed "help" subcommand.
    if (help_topic.empty())
      return ParseExit{
          0, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal),
          true};
    try {
      // get_subcommand throws OptionNotFound for an unknown name, which becomes a usage error here
      // instead of escaping from parse.
      return ParseExit{0, app.get_subcommand(help_topic.front())->help(), true};
    } catch (const CLI::OptionNotFound&) {
      return ParseExit{2, "error: unrecognized subcommand '" + help_topic.front() + "'\n", false};
    }
  }

  Cli cli;
  // Left empty when the option is absent, because execute then discovers the engine paths instead
  // of building them from a given root.
  if (engine_opt->count() > 0) cli.engine_dir = engine_dir;
  if (health->parsed()) {
    cli.command = HealthCmd{};
  } else if (probe->parsed()) {
    cli.command = probe_cmd;
  } else if (plan->parsed()) {
    // The policy is converted only now, since its raw options are filled during the parse; extract
    // and generate do the same.
    plan_cmd.policy = plan_policy.args();
    cli.command = plan_cmd;
  } else if (extract->parsed()) {
    extract_cmd.policy = extract_policy.args();
    cli.command = extract_cmd;
  } else if (generate->parsed()) {
    gen.policy = gen_policy.args();
    // The order on the command line is kept.
    for (auto& s : gen_inputs) gen.input.emplace_back(s);
    cli.command = gen;
  } else {
    return ParseExit{2, "error: a subcommand is required but one was not provided\n", false};
  }
  return cli;
}

}  // namespace tz::cli
