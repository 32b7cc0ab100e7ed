#include "pipeline/roads/reshoot/incremental/matching.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "engines/colmap/matching/matching.h"
#include "engines/colmap/matching/retrieval.h"

namespace tz::pipeline::reshoot_incremental {

namespace {

bool unsafe_in_list(char32_t cp) {
  // C0 and C1 controls, space, DEL, and every other Unicode white space character.
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
  switch (cp) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Unlinks whatever is at `path` and writes `text` into a new file there.
Status replace_file(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) return fail_errno(ec.value());
  TZ_TRY(fd, fs::create_exclusive(path));
  TZ_CHECK(fs::write_all(fd.get(), text));
  return {};
}

engines::MatchingInputs matching_inputs(const MatchingRun& m) {
  return {m.log, m.use_gpu, m.gpu_index, m.run->engines.colmap, m.database(), {}};
}

}  // namespace

Status check_list_name(std::string_view name) {
  const std::string text = utf8::lossy(name);
  bool bad = text.empty() || text != name;
  // The name as shown: every refused character written as its code point.
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = utf8::decode_at(text, i);
    if (unsafe_in_list(cp)) {
      bad = true;
      shown += fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(cp));
    } else {
      shown.append(text, start, i - start);
    }
  }
  if (bad)
    return fail_message(
        fmt::format("图片名称为空或含有空白、控制字符，不能写入 COLMAP 图片列表：\"{}\"", shown));
  return {};
}

// The re-shoot road's image lists join the names with line feeds and put none after the last.
// The collection's lists (collection::write_image_list) end every name with one instead; each
// road keeps its own rule, and COLMAP reads both.
Status write_image_list(const stdfs::path& path, const std::vector<std::string>& names) {
  for (const auto& name : names) TZ_CHECK(check_list_name(name));
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += '\n';
    text += names[i];
  }
  return run_blocking("无法写入图片列表：{}", [&]() -> Status { return replace_file(path, text); });
}

void reshoot_log(const RoadRun& run, project::PipelineStage stage, std::string_view message) {
  run.log(stage, message);
}

Status reshoot_matching(const MatchingRun& m, const std::vector<std::string>& old_names,
                        const std::vector<std::string>& new_names, bool force) {
  const auto& run = *m.run;
  if (!force && m.reshoot && m.reshoot->incremental_matching_complete) {
    reshoot_log(run, project::PipelineStage::Matching, "复用已完成的补拍缓存：图像匹配");
    return {};
  }
  // How long matching takes is not known before it runs.
  StageDetail unknown_end;
  unknown_end.indeterminate = true;
  run.stage(project::PipelineStage::Matching, "正在补充新旧画面之间的联系", 0.0, unknown_end);
  TZ_CHECK(write_image_list(m.working / "reshoot-images.txt", new_names));
  for (const auto& name : old_names) TZ_CHECK(check_list_name(name));

  std::string pairs;
  const uint64_t o = old_names.size(), n = new_names.size();
  const bool small = n == 0 || o <= kFullCrossPairLimit / n;
  if (small && o * n <= kFullCrossPairLimit) {
    for (const auto& a : old_names)
      for (const auto& b : new_names) pairs += a + ' ' + b + '\n';
  } else {
    TZ_TRY(registered, run_blocking("无法读取原项目稀疏模型：{}", [&] {
             return sfm::read_registered_images(m.working / "base-model");
           }));
    engines::RetrievalInputs in;
    in.log_path = m.log;
    in.colmap = run.engines.colmap;
    in.database = m.database();
    for (const auto& image : registered) in.source_names.push_back(image.name);
    in.query_names = new_names;
    in.num_images = m.expanded_matching ? 60 : 30;
    TZ_TRY(retrieved, engines::retrieve_reshoot_pairs(in, *run.processes));
    // Retrieval gives (candidate, query); the list names the new (query) image first.
    for (const auto& [candidate, query] : retrieved) {
      TZ_CHECK(check_list_name(candidate));
      TZ_CHECK(check_list_name(query));
      pairs += query + ' ' + candidate + '\n';
    }
  }
  const stdfs::path pair_file = m.working / "reshoot-pairs.txt";
  TZ_CHECK(run_blocking("无法写入图片配对列表：{}",
                        [&]() -> Status { return replace_file(pair_file, pairs); }));
  TZ_CHECK(run.check_cancelled());
  if (!pairs.empty()) return engines::match_pairs(matching_inputs(m), pair_file, *run.processes);
  return engines::match_reshoot_candidates(matching_inputs(m), m.working / "reshoot-images.txt",
                                           m.expanded_matching ? 60 : 30, *run.processes);
}

Status reshoot_full_pairs(const MatchingRun& m, const std::vector<std::string>& old_names,
                          const std::vector<std::string>& new_names) {
  std::vector<std::string> all = old_names;
  all.insert(all.end(), new_names.begin(), new_names.end());
  if (all.size() <= kExhaustiveImageLimit)
    return engines::match_exhaustive(matching_inputs(m), *m.run->processes);
  const stdfs::path list = m.working / "all-images.txt";
  TZ_CHECK(write_image_list(list, all));
  return engines::match_reshoot_candidates(matching_inputs(m), list,
                                           static_cast<uint32_t>(all.size()), *m.run->processes);
}

}  // namespace tz::pipeline::reshoot_incremental
