/*
 * Turns page commands about generation inputs into calls on the analysis and input discovery code,
 * and their results into JSON answers. add_analysis_commands binds the command names to the
 * handlers. A dispatched handler reads its arguments in order, stops at the first bad one with a
 * text error, then makes one operation call and answers with its result or a library error. The
 * handlers keep no state between requests and take nothing from the context but the engine paths,
 * so they need no call order among themselves.
 */
#include "app/commands/generation/analysis.h"

#include <fmt/format.h>

#include "app/operations/analysis/inspection.h"
#include "app/operations/analysis/media_analysis.h"
#include "app/operations/analysis/plan.h"
#include "app/operations/analysis/runtime.h"
#include "core/records/record_codecs.h"
#include "pipeline/materials/input_discovery/classify.h"
#include "presets/quality/quality.h"

namespace tz::app::commands {

namespace {

namespace stdfs = std::filesystem;
namespace ops = operations::analysis;
using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

// Declares `name` as the whole std::expected, so later code writes `*name` for the value; for an
// optional argument `*name` is still a std::optional. It expands to a declaration followed by an
// if that returns, so it has to stand on its own in a void function with a `reply` in scope, never
// as the unbraced body of another if.
#define TZ_ARG(name, expr) \
  auto name = (expr);      \
  if (!name) return reply(Answer::error_text(std::move(name).error()))

// Fits results that json::encode can write; handlers whose result brings its own to_json build the
// answer themselves.
template <class T>
Answer value_answer(const Result<T>& r) {
  if (!r) return Answer::library_error(r.error());
  return Answer::ok(json::encode(*r));
}

// Reads in two steps so that the page can tell an absent key from a bad value:
// required<json::Value> gives the missing-key text, while a value that quality_from_json rejects
// comes back in the "invalid args `quality`" form with that parser's reason.
std::expected<presets::Quality, std::string> quality_arg(const Args& args,
                                                         std::string_view command) {
  auto text = args.required<json::Value>("quality");
  if (!text) return std::unexpected(std::move(text).error());
  auto q = presets::quality_from_json(*text);
  if (!q) return std::unexpected(bus::invalid_arg_text(command, "quality", q.error()));
  return *q;
}

// Makes one path per text, in the same order, without touching the file system; an empty list
// stays empty.
std::vector<stdfs::path> as_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

void analyze_input(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  reply(value_answer(ops::analyze_input(context.engine_paths(), *path)));
}

void probe_and_plan(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  TZ_ARG(quality, quality_arg(args, request.name));
  TZ_ARG(planner, args.optional<bool>("plannerEnabled"));
  TZ_ARG(video, args.optional<ops::VideoAnalysis>("videoAnalysis"));
  TZ_ARG(input, args.optional<ops::InputAnalysis>("inputAnalysis"));
  TZ_ARG(policy, args.optional<media::GenerationPolicy>("generationPolicy"));
  (void)planner;  // read and checked; every plan asks for a resolution plan
  // The last three arguments are passed on as std::optional, so an absent or null videoAnalysis
  // reaches plan_input as no value and is not an error.
  auto planned =
      ops::plan_input(true, context.engine_paths(), *path, *quality, *video, *input, *policy);
  if (!planned) return reply(Answer::library_error(planned.error()));
  reply(Answer::ok(planned->to_json()));
}

void classify_dropped_input(const Context&, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  auto kind = ops::classify_dropped_input_path(*path);
  if (!kind) return reply(Answer::library_error(kind.error()));
  json::Value v = json::Value::object();
  v.set("inputType", json::Value(std::string(project::to_json_string(*kind))));
  reply(Answer::ok(std::move(v)));
}

void classify_generation_paths(const Context&, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(paths, args.required<std::vector<std::string>>("paths"));
  auto selection = pipeline::input_discovery::classify(as_paths(*paths));
  if (!selection) return reply(Answer::library_error(selection.error()));
  reply(Answer::ok(selection->to_json()));
}

void classify_material_paths(const Context&, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(paths, args.required<std::vector<std::string>>("paths"));
  reply(value_answer(ops::classify_material_paths(as_paths(*paths))));
}

void detect_image_gps(const Context&, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  TZ_ARG(identity, args.required<std::string>("sourceIdentity"));
  reply(value_answer(ops::detect_image_gps(*path, *identity)));
}

void detect_material_gps(const Context&, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(item, args.required<pipeline::MaterialInput>("item"));
  TZ_ARG(identity, args.required<std::string>("identity"));
  reply(value_answer(ops::detect_material_gps(*item, *identity)));
}

void inspect_material_inputs(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(inputs, args.required<pipeline::GenerationInputs>("inputs"));
  TZ_ARG(quality, quality_arg(args, request.name));
  TZ_ARG(policy, args.required<media::GenerationPolicy>("generationPolicy"));
  auto inspection =
      ops::inspect_material_inputs(*inputs, *quality, *policy, context.engine_paths());
  if (!inspection) return reply(Answer::library_error(inspection.error()));
  reply(Answer::ok(inspection->to_json()));
}

void estimate_material_inputs(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(inputs, args.required<pipeline::GenerationInputs>("inputs"));
  TZ_ARG(quality, quality_arg(args, request.name));
  TZ_ARG(policy, args.required<media::GenerationPolicy>("generationPolicy"));
  reply(value_answer(
      ops::estimate_material_inputs(*inputs, *quality, *policy, context.engine_paths())));
}

void estimate_project_runtime(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  // UuidArg has already brought the id to its hyphenated lower-case form, so the operation gets
  // one spelling whichever standard form the page sent.
  TZ_ARG(project, args.required<bus::UuidArg>("projectId"));
  reply(value_answer(ops::estimate_project_runtime(project->text, context.engine_paths())));
}

#undef TZ_ARG

}  // namespace

void add_analysis_commands(bus::CommandTable& table, const Context& context) {
  auto bind = [&table, &context](std::string name,
                                 void (*body)(const Context&, const Request&, const Reply&)) {
    // The context is captured by copy because the body runs later, after this function has
    // returned, when a reference could dangle. The outer lambda may hold references since it is
    // called only below, within this function.
    table.add(std::move(name), [context, body](const Request& request, const Reply& reply) {
      body(context, request, reply);
    });
  };
  bind("analyze_input", analyze_input);
  bind("probe_and_plan", probe_and_plan);
  bind("classify_dropped_input", classify_dropped_input);
  bind("classify_generation_paths", classify_generation_paths);
  bind("classify_material_paths", classify_material_paths);
  bind("detect_image_gps", detect_image_gps);
  bind("detect_material_gps", detect_material_gps);
  bind("inspect_material_inputs", inspect_material_inputs);
  bind("estimate_material_inputs", estimate_material_inputs);
  bind("estimate_project_runtime", estimate_project_runtime);
}

}  // namespace tz::app::commands
