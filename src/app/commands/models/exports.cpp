/*
 * Connects the page's export commands to the one exports object that desktop_exports() returns.
 * PLY and transformed exports take a single call, while video, HTML and model exports are spread
 * over a begin command and later ones that commit, complete or cancel. Named arguments are decoded
 * one after another, and the first that fails ends the command with a text error before the
 * exports object is called. Commands that move raw bytes take their parameters from the request
 * headers instead.
 */
#include "app/commands/models/exports.h"

#include <fmt/format.h>

#include "app/exports/controller.h"

namespace tz::app::commands {

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

// Turns a result into an answer, with a failure sent as its display text. The branch is chosen at
// compile time because a Result<void> has no value to wrap, so the second return would not compile
// for it.
template <class T>
Answer answer_of(const Result<T>& r) {
  if (!r) return Answer::error_text(r.error().display());
  if constexpr (std::is_same_v<T, void>)
    return Answer::ok(json::Value());
  else
    return Answer::ok(json::Value(*r));
}

// A JSON argument the body decodes itself; absent or null when optional.
const json::Value* arg(const Request& request, std::string_view key) {
  // Arguments that are not an object count as having no keys. A null is treated like an absent
  // key, so "view": null is reported as missing, not as invalid.
  const json::Value* v = request.args.is_object() ? request.args.find(key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

std::string missing(const Request& request, std::string_view key) {
  return bus::missing_key_text(request.name, key);
}

std::string invalid(const Request& request, std::string_view key, const Error& e) {
  return bus::invalid_arg_text(request.name, key, e);
}

// Returns a reference, so the fallback for a request without a raw part is a static: a local would
// be gone before the caller read it. Such a request looks like one with no headers, and the called
// export method decides what that means.
const exports::Headers& headers_of(const Request& request) {
  static const exports::Headers none;
  return request.raw ? request.raw->headers : none;
}

}  // namespace

// The handlers below capture ex by reference and run long after this function returns. They refer
// to the shared object itself, which must therefore outlive them.
void add_export_commands(bus::CommandTable& table) {
  auto& ex = exports::desktop_exports();
  // Each body returns its Answer and the wrapper sends it, so an early return on a bad argument
  // still produces exactly one reply.
  auto add = [&table](std::string name, auto body) {
    table.add(name, [body](const Request& request, const Reply& reply) {
      reply(body(request, Args(request.name, request.args)));
    });
  };

  add("export_ply", [&ex](const Request&, const Args& args) -> Answer {
    auto source = args.required<std::string>("sourcePath");
    if (!source) return Answer::error_text(source.error());
    auto destination = args.required<std::string>("destinationPath");
    if (!destination) return Answer::error_text(destination.error());
    return answer_of(ex.export_ply(*source, *destination));
  });
  // editRevision may be left out here and for video, whereas the HTML and model exports require
  // it. A revision that is present but does not decode still ends the command.
  add("export_transformed_gaussian", [&ex](const Request&, const Args& args) -> Answer {
    auto project = args.required<std::string>("projectId");
    if (!project) return Answer::error_text(project.error());
    auto transform = args.required<splat::GaussianTransform>("transform");
    if (!transform) return Answer::error_text(transform.error());
    auto revision = args.optional<uint64_t>("editRevision");
    if (!revision) return Answer::error_text(revision.error());
    auto r = ex.export_transformed(*project, *transform, *revision);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });

  add("begin_gaussian_video_export", [&ex](const Request& request, const Args& args) -> Answer {
    auto project = args.required<std::string>("projectId");
    if (!project) return Answer::error_text(project.error());
    bool landscape = false;
    // An absent or null orientation means portrait. Otherwise the variant is given as a string or
    // as an object with a single key, whose value is ignored: both "landscape" and {"landscape":
    // null} select landscape. Any other shape, such as the number 5, leaves the text empty and is
    // refused below as an unknown variant.
    if (const json::Value* o = arg(request, "orientation")) {
      std::string text;
      if (o->is_string())
        text = o->as_string();
      else if (o->is_object() && o->size() == 1)
        text = o->members().front().key;
      // The match is exact, so "Landscape" is refused too.
      if (text != "portrait" && text != "landscape")
        return Answer::error_text(
            invalid(request, "orientation",
                    Error::message(fmt::format(
                        "unknown variant `{}`, expected `portrait` or `landscape`", text))));
      landscape = text == "landscape";
    }
    auto revision = args.optional<uint64_t>("editRevision");
    if (!revision) return Answer::error_text(revision.error());
    auto r = ex.begin_video(*project, landscape, *revision);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  // The last parameter says whether the request had a raw part at all, which lets commit_video
  // tell an empty body from none. Without one, the headers passed are empty as well.
  add("commit_gaussian_video_export", [&ex](const Request& request, const Args&) -> Answer {
    auto r = request.raw ? ex.commit_video(request.raw->headers, request.raw->bytes, true)
                         : ex.commit_video(headers_of(request), {}, false);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  add("cancel_gaussian_video_export", [&ex](const Request&, const Args& args) -> Answer {
    auto id = args.required<std::string>("exportId");
    if (!id) return Answer::error_text(id.error());
    return answer_of(ex.cancel_video(*id));
  });

  // The view is decoded by hand, so its absence and its failure to decode are answered separately.
  // The order of the checks decides which error is reported when several arguments are wrong.
  add("begin_gaussian_html_export", [&ex](const Request& request, const Args& args) -> Answer {
    auto project = args.required<std::string>("projectId");
    if (!project) return Answer::error_text(project.error());
    auto revision = args.required<uint64_t>("editRevision");
    if (!revision) return Answer::error_text(revision.error());
    const json::Value* view_v = arg(request, "view");
    if (!view_v) return Answer::error_text(missing(request, "view"));
    auto view = exports::HtmlView::from_json(*view_v);
    if (!view) return Answer::error_text(invalid(request, "view", view.error()));
    auto locale = args.required<std::string>("locale");
    if (!locale) return Answer::error_text(locale.error());
    // Only these two exact spellings pass; "en-US", for example, is answered with an error and
    // begin_html is not called.
    if (*locale != "zh-CN" && *locale != "en")
      return Answer::error_text(invalid(
          request, "locale",
          Error::message(fmt::format("unknown variant `{}`, expected `zh-CN` or `en`", *locale))));
    auto r = ex.begin_html(*project, *revision, *view, *locale);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  add("commit_gaussian_html_export", [&ex](const Request&, const Args& args) -> Answer {
    auto id = args.required<std::string>("exportId");
    if (!id) return Answer::error_text(id.error());
    auto r = ex.commit_html(*id);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  add("cancel_gaussian_html_export", [&ex](const Request&, const Args& args) -> Answer {
    auto id = args.required<std::string>("exportId");
    if (!id) return Answer::error_text(id.error());
    return answer_of(ex.cancel_html(*id));
  });

  // Shared by the begin and start commands of the model export. The error side already holds the
  // complete answer text. It captures nothing, so the handlers can keep their own copies after
  // this function returns.
  auto format_arg = [](const Request& request) -> std::expected<exports::ModelFormat, std::string> {
    const json::Value* f = arg(request, "format");
    if (!f) return std::unexpected(missing(request, "format"));
    auto format = exports::model_format_from_json(*f);
    if (!format) return std::unexpected(invalid(request, "format", format.error()));
    return *format;
  };
  add("begin_gaussian_model_export",
      [&ex, format_arg](const Request& request, const Args& args) -> Answer {
        auto project = args.required<std::string>("projectId");
        if (!project) return Answer::error_text(project.error());
        auto transform = args.required<splat::GaussianTransform>("transform");
        if (!transform) return Answer::error_text(transform.error());
        auto revision = args.required<uint64_t>("editRevision");
        if (!revision) return Answer::error_text(revision.error());
        auto format = format_arg(request);
        if (!format) return Answer::error_text(format.error());
        return answer_of(ex.begin_model(*project, *transform, *revision, *format));
      });
  // Model commands that take exportId as an argument decode it as a UUID, so a malformed one is
  // refused here; the video and HTML commands accept any string and leave the check to the exports
  // object.
  add("prepare_gaussian_model_export", [&ex](const Request&, const Args& args) -> Answer {
    auto id = args.required<bus::UuidArg>("exportId");
    if (!id) return Answer::error_text(id.error());
    auto r = ex.prepare_model(id->text);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  // The format is required again here, although begin already took one. It is passed on with the
  // id and not compared with the earlier one at this point.
  add("start_gaussian_model_encoding",
      [&ex, format_arg](const Request& request, const Args& args) -> Answer {
        auto id = args.required<bus::UuidArg>("exportId");
        if (!id) return Answer::error_text(id.error());
        auto format = format_arg(request);
        if (!format) return Answer::error_text(format.error());
        return answer_of(ex.start_model(id->text, *format));
      });
  // The JSON arguments are ignored: what to read is described by the headers. The bytes are moved
  // into a raw answer, so the chunk is not turned into JSON.
  add("read_gaussian_model_export_chunk", [&ex](const Request& request, const Args&) -> Answer {
    auto bytes = ex.read_model_chunk(headers_of(request));
    if (!bytes) return Answer::error_text(bytes.error().display());
    return Answer::raw(std::move(*bytes));
  });
  // Follows the same convention as the video commit: false as the last parameter marks a request
  // that carried no raw part, as opposed to an empty chunk.
  add("write_gaussian_model_export_chunk", [&ex](const Request& request, const Args&) -> Answer {
    auto r = request.raw ? ex.write_model_chunk(request.raw->headers, request.raw->bytes, true)
                         : ex.write_model_chunk(headers_of(request), {}, false);
    return answer_of(r);
  });
  add("complete_gaussian_model_export", [&ex](const Request& request, const Args& args) -> Answer {
    auto id = args.required<bus::UuidArg>("exportId");
    if (!id) return Answer::error_text(id.error());
    std::optional<json::Value> validation;
    // The validation is handed over as undecoded JSON. Absent and null both leave the optional
    // empty, so complete_model cannot tell them apart.
    if (const json::Value* v = arg(request, "validation")) validation = *v;
    auto r = ex.complete_model(id->text, validation);
    if (!r) return Answer::error_text(r.error().display());
    return Answer::ok(*r);
  });
  add("cancel_gaussian_model_export", [&ex](const Request&, const Args& args) -> Answer {
    auto id = args.required<bus::UuidArg>("exportId");
    if (!id) return Answer::error_text(id.error());
    return answer_of(ex.cancel_model(id->text));
  });
}

}  // namespace tz::app::commands
