/*
 * Builds FFmpeg argument lists and filter graphs for extracting frames, and interprets related
 * text such as progress output. Uniform extraction needs just frame_extraction_args. For exact
 * extraction, the indices become an expression, selected_filter_script wraps it in a graph, and
 * selected_frame_extraction_args names the file holding that graph. The last two must get the same
 * alpha and stats values, because the command maps the [rgba] and [mask] labels that the graph
 * defines and asks for the statistics that the graph does not log.
 */
#include "engines/ffmpeg/args.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/process/ffmpeg_input.h"
#include "core/text/utf8.h"
#include "engines/diagnostics.h"

namespace tz::engines {

namespace {

// Makes a hard mask from the alpha channel: 128 and above become 255, 127 and below become 0.
constexpr std::string_view kMaskGraph =
    "alphaextract,lut=y='if(gte(val\\,128)\\,255\\,0)',format=gray";

// Without a target the frame is fitted into a box of at most 1920 a side and is not enlarged:
// 3840x2160 gets the box 1920x1920 and comes out as 1920x1080, while 1280x720 stays as it is.
std::string scale_filter(const std::optional<TargetSize>& target) {
  if (target) return fmt::format("scale={}:{}:flags=lanczos", target->first, target->second);
  return "scale='min(1920,iw)':'min(1920,ih)':force_original_aspect_ratio=decrease";
}

// Normalising is purely lexical and does not resolve links. If the current directory cannot be
// read, the path is returned as given.
stdfs::path absolute_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path a = stdfs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

void append_jpeg_output(std::vector<std::string>& args, const stdfs::path& frames) {
  for (const char* a : {"-q:v", "2", "-start_number", "1"}) args.emplace_back(a);
  args.push_back(output_pattern(frames, "frame_%06d.jpg"));
}

}  // namespace

std::string output_pattern(const stdfs::path& folder, std::string_view file_pattern) {
  std::string dir = absolute_of(folder).string();
  std::string out;
  out.reserve(dir.size() + file_pattern.size() + 1);
  // A folder "/a/50%" gives "/a/50%%/frame_%06d.jpg". The file pattern is appended after this loop
  // because its own "%" must stay single.
  for (char c : dir) {
    out += c;
    if (c == '%') out += '%';
  }
  if (out.empty() || out.back() != '/') out += '/';
  out += file_pattern;
  return out;
}

std::string absolute_file(const stdfs::path& path) {
  return absolute_of(path).string();
}

std::vector<std::string> frame_extraction_args(const stdfs::path& video, const stdfs::path& frames,
                                               const stdfs::path& masks, double fps, bool alpha,
                                               const std::optional<TargetSize>& target) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-y"};
  ffmpeg_input::append_ffmpeg_input(args, video);
  const std::string rate = fmt::format("fps={:.8f},{}", fps, scale_filter(target));
  if (!alpha) {
    args.emplace_back("-vf");
    args.push_back(rate);
    append_jpeg_output(args, frames);
  } else {
    args.emplace_back("-filter_complex");
    // One decoded and scaled stream is split in two, so image and mask number N come from the same
    // frame. The mask's file name is the image's name with another ".png" added.
    args.push_back(fmt::format("[0:v]{},format=rgba,split=2[rgba][masksrc];[masksrc]{}[mask]", rate,
                               kMaskGraph));
    for (const char* a :
         {"-map", "[rgba]", "-c:v", "png", "-pix_fmt", "rgba", "-start_number", "1"})
      args.emplace_back(a);
    args.push_back(output_pattern(frames, "frame_%06d.png"));
    for (const char* a :
         {"-map", "[mask]", "-c:v", "png", "-pix_fmt", "gray", "-start_number", "1"})
      args.emplace_back(a);
    args.push_back(output_pattern(masks, "frame_%06d.png.png"));
  }
  // Progress goes to standard output as key=value lines, the form that last_progress_value reads.
  args.emplace_back("-progress");
  args.emplace_back("pipe:1");
  return args;
}

std::string selection_expression(const std::vector<media::PlannedFrame>& planned) {
  std::vector<uint64_t> v;
  v.reserve(planned.size());
  for (const auto& f : planned) v.push_back(f.source_frame_index);
  // The tree builder needs ascending, distinct indices, and a plan may repeat a source frame: 7,
  // 3, 7 becomes 3, 7. Such a frame is then written once.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return balanced_selection_expression(v);
}

namespace {

// Writes a binary search as nested if() calls: test the middle index, then descend left or right.
// For 3, 7, 9 the root tests 7, smaller n goes to eq(n,3) and larger n to eq(n,9). Nesting
// therefore grows with the logarithm of the count, where a plain chain of tests would grow with
// the count itself. An empty range gives 0, which selects nothing.
void balanced_into(std::string& out, const uint64_t* v, size_t n) {
  if (n == 0) {
    out += '0';
    return;
  }
  if (n == 1) {
    fmt::format_to(std::back_inserter(out), "eq(n\\,{})", v[0]);
    return;
  }
  const size_t m = n / 2;
  fmt::format_to(std::back_inserter(out), "if(eq(n\\,{0})\\,1\\,if(lt(n\\,{0})\\,", v[m]);
  balanced_into(out, v, m);
  out += "\\,";
  // The middle index is left out of both halves since the root has tested it. With two entries
  // this right half is empty and becomes 0.
  balanced_into(out, v + m + 1, n - m - 1);
  out += "))";
}

}  // namespace

std::string balanced_selection_expression(const std::vector<uint64_t>& sorted) {
  std::string out;
  // Each index costs its digits plus about 36 characters of tree.
  out.reserve(sorted.size() * 48 + 1);
  balanced_into(out, sorted.data(), sorted.size());
  return out;
}

std::string selected_filter_script(std::string_view expression, bool alpha,
                                   const std::optional<TargetSize>& target,
                                   FrameStatsSource stats) {
  // The leading comma belongs to the text, so an absent target adds nothing to the chain and the
  // frames keep their size; the 1920 limit of scale_filter does not apply here.
  const std::string scale =
      target ? fmt::format(",scale={}:{}:flags=lanczos", target->first, target->second) : "";
  if (stats == FrameStatsSource::EncoderStats) {
    if (!alpha) return fmt::format("select='{}'{}", expression, scale);
    return fmt::format("[0:v]select='{}'{},format=rgba,split=2[rgba][masksrc];[masksrc]{}[mask]",
                       expression, scale, kMaskGraph);
  }
  // The source showinfo sees every decoded frame (its n is the source index that `select`
  // tests); the output showinfos see exactly the frames that go to the encoders.
  if (!alpha)
    return fmt::format("{0}=checksum=0,select='{1}'{2},{3}=checksum=0", kShowinfoSource, expression,
                       scale, kShowinfoFrames);
  // Split writes to [tzrgba] rather than [rgba] so that the image branch can pass through its
  // showinfo filter and still end in the label that the command maps.
  return fmt::format(
      "[0:v]{0}=checksum=0,select='{1}'{2},format=rgba,split=2[tzrgba][masksrc];"
      "[tzrgba]{3}=checksum=0[rgba];[masksrc]{4},{5}=checksum=0[mask]",
      kShowinfoSource, expression, scale, kShowinfoFrames, kMaskGraph, kShowinfoMasks);
}

std::vector<std::string> selected_frame_extraction_args(
    const stdfs::path& video, const stdfs::path& frames, const stdfs::path& masks,
    const stdfs::path& filter_script, bool alpha, const stdfs::path& frame_stats,
    const std::optional<stdfs::path>& mask_stats, FrameStatsSource stats) {
  // Checked up front because the mask output below dereferences mask_stats.
  if (alpha && !mask_stats) {
    fmt::print(stderr, "alpha extraction requires mask stats\n");
    std::abort();
  }
  const bool encoder_stats = stats == FrameStatsSource::EncoderStats;
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-y"};
  ffmpeg_input::append_ffmpeg_input(args, video);
  // These options apply to the next output file on the command line, so this must run before that
  // output's pattern is added. Passthrough stops FFmpeg from duplicating or dropping frames to
  // even out the gaps that selection leaves in the timestamps.
  auto stats_options = [&](const stdfs::path& path) {
    args.emplace_back("-fps_mode");
    args.emplace_back("passthrough");
    if (!encoder_stats) return;
    args.emplace_back("-stats_enc_pre");
    args.push_back(absolute_file(path));
    args.emplace_back("-stats_enc_pre_fmt");
    args.emplace_back(kFrameStatsFormat);
  };
  if (!alpha) {
    args.emplace_back("-filter_script:v");
    args.push_back(absolute_file(filter_script));
    stats_options(frame_stats);
    append_jpeg_output(args, frames);
  } else {
    args.emplace_back("-filter_complex_script");
    args.push_back(absolute_file(filter_script));
    auto output = [&](const char* label, const char* pix, const stdfs::path& st,
                      const stdfs::path& folder, std::string_view pattern) {
      for (const char* a : {"-map", label, "-c:v", "png", "-pix_fmt", pix}) args.emplace_back(a);
      stats_options(st);
      args.emplace_back("-start_number");
      args.emplace_back("1");
      args.push_back(output_pattern(folder, pattern));
    };
    output("[rgba]", "rgba", frame_stats, frames, "frame_%06d.png");
    output("[mask]", "gray", *mask_stats, masks, "frame_%06d.png.png");
  }
  args.emplace_back("-progress");
  args.emplace_back("pipe:1");
  return args;
}

std::string compact_index_ranges(const std::vector<uint64_t>& indices) {
  if (indices.empty()) return "none";
  struct Run {
    uint64_t first, last, count;
  };
  std::vector<Run> runs;
  // Runs follow input order and nothing is sorted: 5, 4 gives "5,4", and a repeated 4, 4 gives
  // "4,4".
  for (uint64_t v : indices) {
    if (!runs.empty()) {
      Run& r = runs.back();
      // The guard keeps last + 1 from wrapping to 0, where a following 0 would wrongly extend the
      // run.
      if (v == (r.last == UINT64_MAX ? UINT64_MAX : r.last + 1)) {
        r.last = v;
        ++r.count;
        continue;
      }
    }
    runs.push_back({v, v, 1});
  }
  std::string out;
  const size_t shown = std::min<size_t>(runs.size(), 64);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ',';
    if (runs[i].count == 1) {
      out += std::to_string(runs[i].first);
    } else {
      fmt::format_to(std::back_inserter(out), "{}-{}", runs[i].first, runs[i].last);
    }
  }
  // With 70 runs, 64 are printed and ",...(+6 ranges)" follows.
  if (runs.size() > 64)
    fmt::format_to(std::back_inserter(out), ",...(+{} ranges)", runs.size() - 64);
  return out;
}

// Scans lines from the end and returns at the first usable one. A matching line whose value does
// not parse is passed over, so "frame=10" followed by "frame=N/A" gives 10.
std::optional<uint64_t> last_progress_value(std::string_view output, std::string_view key) {
  size_t end = output.size();
  while (true) {
    // When the text starts with a newline, end reaches 0; end - 1 would then wrap and restart the
    // search from the back, without ever finishing.
    size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    size_t begin = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (size_t eq = line.find('='); eq != std::string_view::npos && line.substr(0, eq) == key) {
      if (auto v = parse_plain_unsigned<uint64_t>(utf8::trim(line.substr(eq + 1)))) return v;
    }
    if (start == std::string_view::npos) return std::nullopt;
    end = start;
  }
}

bool is_pipeline_image(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file rather than an extension, so ".png" is rejected while
  // "a.PNG" passes.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

}  // namespace tz::engines
