/*
 * Turns an event's text back into a known sentence, or into nothing when it fits none. message()
 * filters the event and takes off the waiting suffix, rebuilt() tries the sentence families in
 * turn, and parse() reads the numbers of a candidate. Those numbers must agree with each other and
 * with the event's counters before reconstruct() joins them with the constant pieces. A new
 * sentence needs an entry in the tables here, since unmatched text gives none. No state is kept
 * between calls.
 */
#include "tasks/safe_activity/message.h"

#include <array>
#include <cmath>

namespace tz::tasks::safe_activity {

namespace {

using namespace std::string_view_literals;
using pipeline::EventKind;
using pipeline::PipelineStage;

// Each phrase is accepted alone or followed by a separator and a counter pair: "特征提取", or "特征提取 ·
// 12/40" when the event carries 12 and 40, or no counters.
constexpr std::array kPhrases = {"正在准备训练图片"sv,
                                 "正在准备全景图片"sv,
                                 "正在准备原项目文件"sv,
                                 "正在准备补拍画面"sv,
                                 "正在整理补拍画面"sv,
                                 "正在检查画面与蒙版"sv,
                                 "正在校验训练图片和相机数据"sv,
                                 "正在检查可复用结果"sv,
                                 "正在保存生成检查点"sv,
                                 "正在检查图片焦距信息"sv,
                                 "正在准备原模型训练副本"sv,
                                 "正在恢复结果发布"sv,
                                 "正在校验并发布 final.ply"sv,
                                 "素材分析"sv,
                                 "画面准备"sv,
                                 "特征提取"sv,
                                 "图像匹配"sv,
                                 "相机重建"sv,
                                 "Splat 训练"sv};
constexpr std::array kSeparators = {"："sv, " "sv, " · "sv};

constexpr std::array kImageAnalysis = {"正在分析画面（"sv, "/"sv, "）"sv};
constexpr std::array<std::array<std::string_view, 3>, 8> kFixedCounters = {{
    {"补拍画面已加入：", "/", ""},
    {"当前模型已注册 ", "/", " 张原始画面"},
    {"当前模型已注册 ", "/", " 张原始图片"},
    {"六面训练缓存 ", "/", " 个全景时刻"},
    {"正在还原拍摄场景（", "/", "）"},
    {"正在生成高斯泼溅（", "/", "）"},
    {"补拍画面已加入 ", "/", " 张，部分新增画面未能找到与原场景的联系，效果可能受影响。"},
    {"补拍画面成功加入 ", "/", "，结果已生成，但部分补拍画面未能找到与原项目的联系。"},
}};
constexpr std::array<std::array<std::string_view, 5>, 3> kPanoramaCounters = {{
    {"正在准备训练图片：全景图片 ", "/", "，六面图片 ", "/", ""},
    {"正在准备训练图片：全景帧 ", "/", "，六面图片 ", "/", ""},
    {"已校验并复用训练缓存：全景帧 ", "/", "，六面图片 ", "/", ""},
}};

constexpr std::array kBridgeHead = {"Bridge Backfill 已触发：初始注册="sv, "/"sv, ""sv};
// The empty outer pieces let the text start and end with a number. The four numbers are, in order,
// remaining budget, added frames, inner bridges and edge extensions.
constexpr std::array kBridgeTail = {""sv, "，补帧="sv, "，内部桥接="sv, "，边缘延伸="sv, ""sv};
constexpr std::string_view kBridgeOpen = "（";
constexpr std::string_view kBridgeBudget = "%），剩余预算=";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Relies on parse() passing only digits and commas, because the loop below does not check
// characters. "1,234" gives 1234; an empty text, "12,34" and ",123" give none.
std::optional<uint64_t> number_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find(',') != std::string_view::npos) {
    size_t start = 0;
    for (size_t group = 0;; ++group) {
      const size_t comma = text.find(',', start);
      const size_t len = (comma == std::string_view::npos ? text.size() : comma) - start;
      if (group == 0 ? (len < 1 || len > 3) : len != 3) return std::nullopt;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c == ',') continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so a value past 64 bits is refused instead of wrapping.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// current and total of the event against the given pair: both absent, or both equal.
bool counters_match(const pipeline::PipelineEvent& e, uint64_t current, uint64_t total) {
  if (!e.current) return !e.total;
  return e.total && *e.current == current && *e.total == total;
}

// "d.d", "dd.d" or "ddd.d" within 0 to 100, in tenths.
std::optional<uint64_t> percentage_tenths(std::string_view text) {
  const size_t point = text.find('.');
  // "33.3" has its point at 2 and size 4, so it passes and gives 333; "33" and "33.33" do not.
  if (point == std::string_view::npos || point < 1 || point > 3 || text.size() != point + 2)
    return std::nullopt;
  uint64_t tenths = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == point) continue;
    if (!is_digit(text[i])) return std::nullopt;
    tenths = tenths * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (tenths > 1000) return std::nullopt;
  return tenths;
}

// Cuts the text into head, percentage and tail, and accepts it only if the figures agree. A head
// of 1/3, a percentage of 33.3 and a tail of 10, 4, 3, 1 passes: 4 is within the budget of 10 and
// equals 3 + 1. The event must then carry current 4 and total 10, or neither.
std::optional<std::string> bridge_summary(const pipeline::PipelineEvent& e, std::string_view text) {
  const size_t open = text.find(kBridgeOpen);
  if (open == std::string_view::npos) return std::nullopt;
  auto head = parse(text.substr(0, open), kBridgeHead);
  if (!head || (*head)[0].value > (*head)[1].value) return std::nullopt;
  const std::string_view after = text.substr(open + kBridgeOpen.size());
  const size_t budget = after.find(kBridgeBudget);
  if (budget == std::string_view::npos) return std::nullopt;
  const std::string_view percent = after.substr(0, budget);
  auto tenths = percentage_tenths(percent);
  if (!tenths) return std::nullopt;
  const long double a = static_cast<long double>((*head)[0].value);
  const long double b = static_cast<long double>((*head)[1].value);
  // A total of 0 implies a count of 0 after the check above, so the percentage must then be zero
  // too.
  const long double ratio = b == 0 ? 0.0L : a / b * 100.0L;
  // Rounding to one decimal moves a ratio by at most 0.05, and the small extra absorbs
  // floating-point error. 1/16 is 6.25, so both 6.2 and 6.3 pass.
  if (std::fabs(static_cast<long double>(*tenths) / 10.0L - ratio) > 0.050001L) return std::nullopt;
  auto tail = parse(after.substr(budget + kBridgeBudget.size()), kBridgeTail);
  if (!tail) return std::nullopt;
  const uint64_t r = (*tail)[0].value, f = (*tail)[1].value, i = (*tail)[2].value,
                 x = (*tail)[3].value;
  // The middle test keeps i + x from wrapping, so it has to stay ahead of the sum.
  if (f > r || i > UINT64_MAX - x || f != i + x) return std::nullopt;
  if (!counters_match(e, f, r)) return std::nullopt;
  // The percentage can be copied as written because percentage_tenths() lets through only digits
  // and one point.
  return reconstruct(kBridgeHead, *head) + std::string(kBridgeOpen) + std::string(percent) +
         std::string(kBridgeBudget) + reconstruct(kBridgeTail, *tail);
}

std::optional<std::string> rebuilt(const pipeline::PipelineEvent& e, std::string_view text) {
  const bool log = e.kind == EventKind::Log;
  // A failed bridge match is not final: the text still goes through the templates below.
  if (log && e.stage == PipelineStage::ValidatingReconstruction && (!e.unit || *e.unit == "frames"))
    if (auto s = bridge_summary(e, text)) return s;
  // Both counters must be present here, whereas checked() alone would also accept an event with
  // neither.
  if (e.kind == EventKind::Progress &&
      (e.stage == PipelineStage::ExtractingFeatures ||
       e.stage == PipelineStage::ValidatingReconstruction) &&
      e.unit == "images" && e.current && e.total)
    if (auto s = checked(e, text, kImageAnalysis, 0, false)) return s;
  for (auto phrase : kPhrases)
    if (text == phrase) return std::string(text);
  for (auto phrase : kPhrases) {
    for (auto separator : kSeparators) {
      const std::string first = std::string(phrase) + std::string(separator);
      // The views in pieces point into first, so first has to live until checked() returns.
      const std::array<std::string_view, 3> pieces = {first, "/", ""};
      if (auto s = checked(e, text, pieces, 0, false)) return s;
    }
  }
  for (const auto& pieces : kFixedCounters)
    if (auto s = checked(e, text, pieces, 0, false)) return s;
  // The event's counters are compared with the six-face numbers at index 2 and 3, not with the
  // panorama numbers before them.
  for (const auto& pieces : kPanoramaCounters)
    if (auto s = checked(e, text, pieces, 2, true)) return s;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<ParsedNumber>> parse(std::string_view text, Template pieces) {
  if (pieces.empty() || !text.starts_with(pieces[0])) return std::nullopt;
  size_t pos = pieces[0].size();
  std::vector<ParsedNumber> numbers;
  for (size_t k = 1; k < pieces.size(); ++k) {
    // Takes the longest run of digits and ASCII commas without backtracking, so a piece after a
    // number must not begin with either. The full-width "，" in the templates ends the run.
    size_t end = pos;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ',')) ++end;
    const std::string_view written = text.substr(pos, end - pos);
    auto value = number_value(written);
    if (!value) return std::nullopt;
    numbers.push_back(ParsedNumber{std::string(written), *value});
    if (text.substr(end, pieces[k].size()) != pieces[k]) return std::nullopt;
    pos = end + pieces[k].size();
  }
  if (pos != text.size()) return std::nullopt;
  return numbers;
}

std::string reconstruct(Template pieces, const std::vector<ParsedNumber>& numbers) {
  std::string out(pieces.empty() ? std::string_view() : pieces[0]);
  for (size_t k = 1; k < pieces.size(); ++k) {
    if (k - 1 < numbers.size()) out += numbers[k - 1].text;
    out += pieces[k];
  }
  return out;
}

std::optional<std::string> checked(const pipeline::PipelineEvent& event, std::string_view text,
                                   Template pieces, size_t pair_index, bool six_rule) {
  auto numbers = parse(text, pieces);
  if (!numbers) return std::nullopt;
  const auto& n = *numbers;
  if (n.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < n.size(); i += 2)
    if (n[i].value > n[i + 1].value) return std::nullopt;
  // Panoramas 2/5 with faces 12/30 pass, as 12 / 6 = 2 and 30 / 6 = 5. Faces 13/30 pass too,
  // because the division drops the remainder.
  if (six_rule) {
    if (n.size() < 4 || n[2].value / 6 != n[0].value || n[3].value / 6 != n[1].value)
      return std::nullopt;
  } else if (pair_index >= n.size()) {
    return std::nullopt;
  }
  if (pair_index + 1 >= n.size()) return std::nullopt;
  if (!counters_match(event, n[pair_index].value, n[pair_index + 1].value)) return std::nullopt;
  return reconstruct(pieces, n);
}

std::optional<std::string> message(const pipeline::PipelineEvent& event) {
  if (event.engine != pipeline::PipelineEngine::System) return std::nullopt;
  if (event.kind != EventKind::Stage && event.kind != EventKind::Progress &&
      event.kind != EventKind::Log)
    return std::nullopt;
  std::string_view text = event.message;
  // The suffix comes off first because a template must match to the very end of the text; it is
  // put back from the constant.
  const bool suffix = text.ends_with(kHeartbeatSuffix);
  if (suffix) text.remove_suffix(kHeartbeatSuffix.size());
  auto out = rebuilt(event, text);
  if (out && suffix) *out += kHeartbeatSuffix;
  return out;
}

}  // namespace tz::tasks::safe_activity
