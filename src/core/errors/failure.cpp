/*
 * Reads the text of failed external runs and decides what kind of failure it shows. While a run
 * goes on, observe() tests each line with the phrase matchers and sorts it into short lists and
 * flags held under one mutex. Afterwards from_output_with_evidence() takes a snapshot of them,
 * picks at most one kind by a fixed precedence and puts the supporting lines ahead of the output's
 * own detail. classify() reuses the kind stored in such a failure; for other errors it works from
 * the stage name, the error's type and, for plain messages, the same matchers.
 */
#include "core/errors/failure.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz {

// Codes without a case, kEngineSystem and kEngineFfmpeg among them, get the generic name.
std::string_view engine_display_name(uint8_t engine) {
  switch (engine) {
    case kEngineColmap:
      return "COLMAP";
    case kEngineTrainer:
      return "Brush";
    default:
      return "Engine";
  }
}

std::string EngineProcessFailure::display() const {
  // The current attempt is numbered after the earlier ones: with two earlier attempts it reads
  // "attempt 3", and the loop below lists those two as 1 and 2.
  std::string out = fmt::format("{} {} attempt {}: {}\n{}", engine_display_name(engine), label,
                                earlier_attempts.size() + 1, termination.display(), detail);
  for (size_t i = 0; i < earlier_attempts.size(); ++i)
    out += fmt::format("\n--- previous attempt {} (context only) ---\n{}\n{}", i + 1,
                       earlier_attempts[i].termination.display(), earlier_attempts[i].detail);
  return out;
}

namespace {

// Splits at "\n", dropping a "\r" before it; a last line without "\n" counts, a trailing empty
// line does not.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The "\r" goes only when a "\n" followed it, so a last line "abc\r" without "\n" keeps its
    // "\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

namespace failure {

namespace {

bool has(std::string_view lower, std::string_view needle) {
  return lower.find(needle) != std::string_view::npos;
}

// The needles must already be lower case, because only the searched text is lowered and the
// comparison is byte for byte.
template <size_t N>
bool has_any(std::string_view lower, const std::string_view (&needles)[N]) {
  for (auto n : needles)
    if (has(lower, n)) return true;
  return false;
}

bool all_digits(std::string_view s) {
  // An empty field is not a number; the glog and time parsers rely on this to reject missing parts
  // such as "12::00.5".
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<unsigned> small_number(std::string_view s) {
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the from_chars result
  // needs no overflow check.
  if (!all_digits(s) || s.size() > 9) return std::nullopt;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "HH:MM:SS.fraction" with hours below 24, minutes up to 59, seconds up to 60.
bool glog_time(std::string_view t) {
  // Each search starts after the previous separator, which enforces their order. In
  // "12:00:00.123456" they are found at 2, 5 and 8, giving hours 12, minutes 0 and seconds 0.
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = t.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  size_t dot = t.find('.', c2 + 1);
  if (dot == std::string_view::npos) return false;
  auto h = small_number(t.substr(0, c1));
  auto m = small_number(t.substr(c1 + 1, c2 - c1 - 1));
  auto s = small_number(t.substr(c2 + 1, dot - c2 - 1));
  return h && m && s && *h < 24 && *m <= 59 && *s <= 60 && all_digits(t.substr(dot + 1));
}

// Splits at runs of Unicode white space and yields no empty tokens. The results are views into s,
// so they must not outlive its text.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t p = i;
    while (p < s.size()) {
      // Decoding moves the copy q, not p, so the character that ends a run is left for the next
      // loop to read.
      size_t q = p;
      if (!utf8::is_white_space(utf8::decode_at(s, q))) break;
      p = q;
    }
    if (p >= s.size()) break;
    size_t start = p;
    while (p < s.size()) {
      size_t q = p;
      if (utf8::is_white_space(utf8::decode_at(s, q))) break;
      p = q;
    }
    out.push_back(s.substr(start, p - start));
    i = p;
  }
  return out;
}

// known_kind() recognises only what is listed here, so a new kind constant has to be added to this
// table as well.
constexpr std::string_view kKinds[] = {kColmapCrash,      kMapperStorage,      kMapperSource,
                                       kBrushOutOfMemory, kBrushResourceLimit, kBrushDeviceLost,
                                       kBrushGpu,         kBrushDataset};

}  // namespace

// Returns the constant, not the argument, so the result stays valid after the caller's text is
// gone.
std::optional<std::string_view> known_kind(std::string_view text) {
  for (auto k : kKinds)
    if (k == text) return k;
  return std::nullopt;
}

// Judges line by line, so that a GPU word on one line cannot combine with "out of memory" on
// another. "wgpu error: Out of Memory" matches; "out of memory" alone does not, while
// "CUDA_ERROR_OUT_OF_MEMORY" needs no further GPU word.
bool gpu_oom(std::string_view text) {
  static constexpr std::string_view kHost[] = {"out_of_host_memory", "host memory", "cpu memory",
                                               "system memory"};
  static constexpr std::string_view kDevice[] = {
      "vk_error_out_of_device_memory", "error_out_of_device_memory", "cuda_error_out_of_memory",
      "dxgi_error_out_of_memory"};
  static constexpr std::string_view kGpuWords[] = {"wgpu",   "gpu",   "vram", "cuda",
                                                   "vulkan", "metal", "d3d",  "显存"};
  bool hit = false;
  for_each_line(text, [&](std::string_view line) {
    // This return leaves only the lambda; for_each_line has no early stop, so the remaining lines
    // are skipped cheaply here.
    if (hit) return;
    std::string lower = utf8::ascii_lower(line);
    // Tested before the device phrases, so a line that mentions host memory never counts, even if
    // it names a GPU too. Later lines can still match.
    if (has_any(lower, kHost)) return;
    if (has_any(lower, kDevice)) {
      hit = true;
    } else if ((has(lower, "out of memory") || has(lower, "outofmemory")) &&
               has_any(lower, kGpuWords)) {
      hit = true;
    }
  });
  return hit;
}

// Searches the whole text at once, since each phrase is sufficient by itself and needs no second
// word on the same line.
bool gpu_resource_limit(std::string_view text) {
  static constexpr std::string_view k[] = {"buffertoobig", "buffer too big",
                                           "exceeds max_buffer_size",
                                           "exceeds the maximum buffer size"};
  return has_any(utf8::ascii_lower(text), k);
}

bool device_lost(std::string_view text) {
  static constexpr std::string_view k[] = {"devicelost",           "device lost",
                                           "device_lost",          "parent device is lost",
                                           "vk_error_device_lost", "dxgi_error_device_removed",
                                           "显卡设备连接中断"};
  return has_any(utf8::ascii_lower(text), k);
}

bool mapper_source(std::string_view text) {
  static constexpr std::string_view k[] = {"no initial image pair",
                                           "no good initial image pair",
                                           "could not find a good initial image pair",
                                           "failed to find an initial image pair",
                                           "no images registered",
                                           "registered 0 images",
                                           "failed to create any sparse model",
                                           "did not produce a usable sparse model",
                                           "未生成完整的稀疏模型",
                                           "稀疏重建没有可用的注册图像或三维点",
                                           "稀疏重建输出不完整"};
  return has_any(utf8::ascii_lower(text), k);
}

// "access denied", "permission denied" and others may describe storage trouble too: storage()
// shares those two phrases. One line can therefore match both, and the engine or stage decides
// which result is used.
bool dataset(std::string_view text) {
  static constexpr std::string_view k[] = {"early eof",     "failed to load dataset",
                                           "no such file",  "file not found",
                                           "access denied", "permission denied"};
  return has_any(utf8::ascii_lower(text), k);
}

bool storage(std::string_view text) {
  static constexpr std::string_view k[] = {"database is locked",
                                           "database locked",
                                           "unable to open database",
                                           "failed to open database",
                                           "cannot open database",
                                           "read-only database",
                                           "readonly database",
                                           "no space left",
                                           "disk full",
                                           "input/output error",
                                           "being used by another process",
                                           "used by another process",
                                           "sharing violation",
                                           "access denied",
                                           "permission denied",
                                           "数据库被锁定",
                                           "无法打开数据库",
                                           "磁盘空间不足",
                                           "磁盘已满",
                                           "另一个进程正在使用",
                                           "拒绝访问",
                                           "权限不足"};
  static constexpr std::string_view kStores[] = {"database", "sqlite", "filesystem",
                                                 "project file"};
  std::string lower = utf8::ascii_lower(text);
  if (has_any(lower, k)) return true;
  // A bare I/O error is too vague, so it must come with a word for a store: "sqlite: I/O error"
  // matches, "i/o error reading image" does not.
  return (has(lower, "io error") || has(lower, "i/o error")) && has_any(lower, kStores);
}

// The whole text must be this sentence, apart from case, outer white space and final periods. With
// a prefix such as "mapper: " it no longer matches.
bool exact_no_sparse_model(std::string_view text) {
  std::string_view t = utf8::trim(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return utf8::ascii_lower(t) == "failed to create any sparse model";
}

// Checks the whole prefix before trusting the first letter, so ordinary text that starts with E or
// F is not taken for a log line. Any failed check gives nullopt.
std::optional<std::pair<char, std::string>> glog_severity_and_message(std::string_view line) {
  std::string_view s = utf8::trim_start(line);
  size_t close = s.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto tokens = split_white(s.substr(0, close));
  // Exactly four fields must precede the first "]": severity with date, time, thread number and
  // file:line. A source file name with a space in it would make five and be rejected.
  if (tokens.size() != 4) return std::nullopt;
  std::string_view sev = tokens[0];
  if (sev.empty() || std::string_view("EFIW").find(sev[0]) == std::string_view::npos)
    return std::nullopt;
  // One severity letter followed by four or eight digits; "E0101" has size 5.
  if ((sev.size() != 5 && sev.size() != 9) || !all_digits(sev.substr(1))) return std::nullopt;
  if (!glog_time(tokens[1])) return std::nullopt;
  if (!all_digits(tokens[2])) return std::nullopt;
  // Searches from the end, so a colon within the file name does no harm; colon == 0 would mean an
  // empty file name.
  size_t colon = tokens[3].rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !all_digits(tokens[3].substr(colon + 1)))
    return std::nullopt;
  return std::pair<char, std::string>(sev[0], std::string(utf8::trim(s.substr(close + 1))));
}

// Accepts a line such as "Export at iteration 30000 failed: iteration 30000, final.ply.tmp: ..."
// and returns 30000. The parts are cut off the front one by one, so each test sees only what is
// left.
std::optional<uint64_t> brush_export_failure_iteration(std::string_view line) {
  std::string_view s = utf8::trim(line);
  // Drops one leading "[...] " group; an opening bracket that is never closed by "] " rejects the
  // line.
  if (s.starts_with("[")) {
    size_t e = s.find("] ");
    if (e == std::string_view::npos) return std::nullopt;
    s.remove_prefix(e + 2);
  }
  constexpr std::string_view kPrefix = "Export at iteration ";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint64_t iteration = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, iteration);
  // A digit run too large for uint64_t makes from_chars report an error, and the line is rejected
  // rather than given a wrong iteration.
  if (ec != std::errc() || p != s.data() + n) return std::nullopt;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  if (!s.starts_with(" failed")) return std::nullopt;
  // Seven is the length of " failed". Only the end of the line or a ':' may follow, so "
  // failedover" is refused.
  s.remove_prefix(7);
  if (!s.empty() && s.front() != ':') return std::nullopt;
  // Built from the digits as written, not from the parsed value, so "007" is looked for as "007".
  std::string marker = fmt::format(": iteration {}, ", digits);
  size_t at = s.find(marker);
  // Without the marker the line is accepted as it is. With it, the file named next must be one of
  // the two temporary names for final.ply, otherwise the failure concerns another file and is not
  // reported.
  if (at != std::string_view::npos) {
    std::string_view after = s.substr(at + marker.size());
    if (!after.starts_with("final.ply.tmp:") && !after.starts_with("final.ply.tmp.ply:"))
      return std::nullopt;
  }
  return iteration;
}

// A stage without a rule here leaves the engine at kEngineSystem and the kind empty; an empty kind
// means that nothing was recognised, not that an error occurred here.
Classification classify(std::string_view stage, const Error& error) {
  const Error& e = error.innermost();
  // The failure was classified when it was built, from the full output, so its values win over
  // anything the stage would suggest.
  if (const EngineProcessFailure* f = e.engine_failure()) return {f->kind, f->engine, f->heuristic};
  Classification c;
  const bool colmap_stage = stage == "extractingFeatures" || stage == "matching" ||
                            stage == "reconstructing" || stage == "validatingReconstruction";
  if (stage == "probingVideo" || stage == "extractingFrames") {
    c.engine = kEngineFfmpeg;
  } else if (colmap_stage) {
    c.engine = kEngineColmap;
  } else if (stage == "trainingSplats") {
    c.engine = kEngineTrainer;
  }
  auto set = [&](std::string_view kind, bool heuristic) {
    c.kind = std::string(kind);
    c.heuristic = heuristic;
  };
  // The error's type already settles the kind, so heuristic stays false, and the engine becomes
  // the trainer whatever the stage says.
  if (e.is(Error::Kind::TrainerOutOfMemory)) {
    c.engine = kEngineTrainer;
    set(kBrushOutOfMemory, false);
    return c;
  }
  if (e.is(Error::Kind::GpuDeviceLost)) {
    c.engine = kEngineTrainer;
    set(kBrushDeviceLost, false);
    return c;
  }
  // Guards each *e.text() below: the text is read only for errors of the Message kind.
  const bool message = e.is(Error::Kind::Message);
  if (colmap_stage) {
    // Storage phrases are tried first, so a message matching both lists is a storage failure. The
    // source phrases count only in the last two COLMAP stages: "no images registered" during
    // "matching" gets no kind. An Io error is known by its type and is not heuristic.
    if (message && storage(*e.text())) {
      set(kMapperStorage, true);
    } else if (message && (stage == "reconstructing" || stage == "validatingReconstruction") &&
               mapper_source(*e.text())) {
      set(kMapperSource, true);
    } else if (e.is(Error::Kind::Io)) {
      set(kMapperStorage, false);
    }
  } else if (stage == "trainingSplats" && message) {
    const std::string& t = *e.text();
    // The first match wins, so GPU causes come before the general file phrases: a text with both
    // "device lost" and "permission denied" is a lost device.
    if (gpu_oom(t)) {
      set(kBrushOutOfMemory, true);
    } else if (gpu_resource_limit(t)) {
      set(kBrushResourceLimit, true);
    } else if (device_lost(t)) {
      set(kBrushDeviceLost, true);
    } else if (dataset(t)) {
      set(kBrushDataset, true);
    }
  }
  return c;
}

}  // namespace failure

// ---- Evidence ------------------------------------------------------------------------------

namespace {

// Keeps the first kMaxLines distinct lines and ignores later ones. Lines are compared after
// cutting, so two that differ only beyond kMaxLineChars count as one.
void keep(std::vector<std::string>& list, std::string_view line) {
  if (list.size() >= EngineFailureEvidence::kMaxLines) return;
  std::string cut(utf8::first_chars(line, EngineFailureEvidence::kMaxLineChars));
  for (const auto& l : list)
    if (l == cut) return;
  list.push_back(std::move(cut));
}

// Broad signs of failure that name no kind. observe() uses them only to set failure_line; expects
// text already in lower case.
bool failure_phrase(std::string_view lower) {
  static constexpr std::string_view k[] = {"check failed",
                                           "assertion",
                                           "fatal error",
                                           "segmentation fault",
                                           "access violation",
                                           "terminate called",
                                           "panic",
                                           "std::bad_alloc",
                                           "out of memory",
                                           "out_of_memory",
                                           "failed to read",
                                           "failed to write",
                                           "failed to open",
                                           "failed to load",
                                           "failed to allocate",
                                           "cannot open",
                                           "could not open",
                                           "cannot read",
                                           "could not read",
                                           "unexpected eof",
                                           "unexpected end of file",
                                           "resource exhausted",
                                           "out_of_host_memory",
                                           "file does not exist",
                                           "no such file",
                                           "malformed",
                                           "database disk image"};
  for (auto n : k)
    if (lower.find(n) != std::string_view::npos) return true;
  return false;
}

std::optional<int32_t> reported_os_error(std::string_view line) {
  size_t at = line.find("(os error ");
  if (at == std::string_view::npos) return std::nullopt;
  // Ten is the length of "(os error ", so "(os error 28)" leaves "28)" and yields 28.
  std::string_view rest = line.substr(at + 10);
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, close);
  // from_chars does not accept a leading '+', though it does accept '-'.
  if (num.starts_with('+')) num.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Requires the whole text between the brackets to be a number: "28x" or a value outside int32_t
  // gives nullopt.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

EngineFailureEvidence::EngineFailureEvidence(std::optional<uint64_t> expected) {
  d_.expected_final_export_iteration = expected;
}

// Affects only lines observed afterwards; a failed export already seen is not judged again, so set
// it before that line can arrive.
void EngineFailureEvidence::set_expected_final_export_iteration(std::optional<uint64_t> it) {
  std::lock_guard lk(mu_);
  d_.expected_final_export_iteration = it;
}

// Copies under the lock, so the caller can read the result while other threads go on observing.
EngineFailureEvidence::Data EngineFailureEvidence::snapshot() const {
  std::lock_guard lk(mu_);
  return d_;
}

// All matching is done on locals before the mutex is taken, so two stream threads block each other
// only while results are stored. One line may enter several lists.
void EngineFailureEvidence::observe(std::string_view line) {
  using namespace failure;
  const std::string lower = utf8::ascii_lower(line);
  const bool oom = gpu_oom(line), limit = gpu_resource_limit(line), lost = device_lost(line);
  const bool store = storage(line), data = dataset(line), source = mapper_source(line);
  const auto export_iteration = brush_export_failure_iteration(line);

  // A mapper_source match is left out on purpose of this test: by itself it does not mark the line
  // as a failure.
  bool failure = store || data || oom || limit || lost || failure_phrase(lower);
  if (!failure) {
    std::string_view t = utf8::trim(lower);
    // Six is the length of "error:". The plain "no sparse model" sentence is excepted here and for
    // glog errors below, as it has its own flag.
    if (t.starts_with("error:") && !exact_no_sparse_model(t.substr(6))) failure = true;
  }
  if (!failure) {
    if (auto g = glog_severity_and_message(line))
      failure = g->first == 'F' || (g->first == 'E' && !exact_no_sparse_model(g->second));
  }
  // Mentioning SQLite is not enough; one of these words must be on the same line.
  if (!failure && lower.find("sqlite") != std::string::npos) {
    static constexpr std::string_view k[] = {"error", "busy", "locked", "corrupt",
                                             "not a database"};
    for (auto n : k)
      if (lower.find(n) != std::string::npos) failure = true;
  }

  std::lock_guard lk(mu_);
  if (oom) keep(d_.gpu_oom, line);
  if (limit) keep(d_.resource_limit, line);
  if (lost) keep(d_.device_lost, line);
  if (lower.find("requested feature is not available on this device") != std::string::npos)
    keep(d_.gpu_feature_crash, line);
  if (store) keep(d_.storage, line);
  if (data) keep(d_.dataset, line);
  if (source) keep(d_.mapper_source, line);
  // Looks for the phrase anywhere in the line, so unlike exact_no_sparse_model() it also matches
  // with text around it.
  if (lower.find("failed to create any sparse model") != std::string::npos)
    d_.no_sparse_model = true;
  if (failure) d_.failure_line = true;
  if (lower.find("gpu initialization started") != std::string::npos) d_.gpu_init_started = true;
  if (lower.find("gpu initialization completed") != std::string::npos) d_.gpu_init_completed = true;
  if (lower.find("non-finite training loss") != std::string::npos ||
      lower.find("training loss became nan") != std::string::npos ||
      lower.find("numerical divergence") != std::string::npos)
    keep(d_.divergence, line);
  if (export_iteration) {
    d_.export_failure = true;
    // An unset expectation never equals a parsed iteration, so without one no export counts as
    // final. If 30000 is expected, a failure at 7000 sets only export_failure. The first final
    // failure is kept and later ones do not replace it.
    if (d_.expected_final_export_iteration == export_iteration && !d_.final_export_failure)
      d_.final_export_failure = FinalExportFailure{reported_os_error(line), *export_iteration,
                                                   std::string(utf8::first_chars(line, 1024))};
  }
}

// No final iteration is expected here, so the result never has export_failure set. Because stdout
// goes first, its lines take the limited places in the lists before those of stderr.
EngineProcessFailure EngineProcessFailure::from_output(uint8_t engine, std::string label,
                                                       const process::ProcessOutput& output) {
  EngineFailureEvidence evidence;
  for_each_line(output.stdout_text, [&](std::string_view l) { evidence.observe(l); });
  for_each_line(output.stderr_text, [&](std::string_view l) { evidence.observe(l); });
  return from_output_with_evidence(engine, std::move(label), output, evidence);
}

EngineProcessFailure EngineProcessFailure::from_output_with_evidence(
    uint8_t engine, std::string label, const process::ProcessOutput& output,
    const EngineFailureEvidence& evidence) {
  using namespace failure;
  // One copy serves all the decisions below, so they agree with each other even if another line is
  // observed meanwhile.
  const EngineFailureEvidence::Data d = evidence.snapshot();
  const process::ProcessTermination& term = output.termination;
  const bool gpu_init_incomplete = d.gpu_init_started && !d.gpu_init_completed;
  std::optional<std::string_view> kind;
  std::vector<std::string> lines;
  if (engine == kEngineTrainer) {
    // Comes before all GPU evidence and deliberately leaves kind empty; callers recognise this
    // case by export_failure.
    if (d.final_export_failure) {
      lines = {d.final_export_failure->line};
    } else if (!d.gpu_oom.empty()) {
      kind = kBrushOutOfMemory, lines = d.gpu_oom;
    } else if (!d.resource_limit.empty()) {
      kind = kBrushResourceLimit, lines = d.resource_limit;
    } else if (!d.device_lost.empty()) {
      kind = kBrushDeviceLost, lines = d.device_lost;
    } else if (!d.gpu_feature_crash.empty()) {
      kind = kBrushGpu, lines = d.gpu_feature_crash;
    } else if (term.abnormal() && gpu_init_incomplete) {
      // There is no line to quote here: the evidence is the abnormal end between the start and
      // completion messages of GPU initialization.
      kind = kBrushGpu;
    } else if (!d.dataset.empty()) {
      kind = kBrushDataset, lines = d.dataset;
    } else if (term.exit_code && *term.exit_code != 101 && d.storage.empty() && !d.failure_line &&
               !d.export_failure && !d.divergence.empty()) {
      // Divergence lines are quoted, without a kind, only when no better explanation exists: an
      // exit code of 1 with no storage, failure or export line qualifies, while 101 or a
      // termination without an exit code does not.
      lines = d.divergence;
    }
  } else if (engine == kEngineColmap) {
    if (term.abnormal()) {
      // An abnormal end outranks any phrase in the output, and no evidence lines are quoted for
      // it.
      kind = kColmapCrash;
    } else if (!d.storage.empty()) {
      kind = kMapperStorage, lines = d.storage;
    } else if (label == "mapper" && !d.mapper_source.empty()) {
      // The label must be exactly "mapper"; the same phrases from another COLMAP operation give no
      // kind.
      kind = kMapperSource, lines = d.mapper_source;
    }
  }

  std::string detail = output.failure_detail();
  // Evidence goes first because it may come from much earlier in the run than the text that
  // failure_detail() returns.
  if (!lines.empty())
    detail = fmt::format("{}\n--- current attempt tail ---\n{}", join_lines(lines), detail);
  if (engine == kEngineTrainer) {
    if (d.final_export_failure) {
      const auto& f = *d.final_export_failure;
      detail += fmt::format(
          "\nfailure_reason=brush_final_export_failed\nexport_iteration={}\nreported_os_error={}",
          f.iteration, f.os_error ? fmt::format("Some({})", *f.os_error) : std::string("None"));
    }
    // Repeats the order used to choose the kind, so the reason names the condition that actually
    // led to it.
    if (kind == kBrushGpu) {
      if (!d.gpu_feature_crash.empty()) {
        detail += "\nfailure_reason=gpu_feature_unsupported";
      } else if (term.abnormal() && gpu_init_incomplete) {
        detail += "\nfailure_reason=gpu_initialization_terminated";
      }
    }
    // Added whatever the kind, so running out of memory during initialization is still marked with
    // its phase.
    if (gpu_init_incomplete) detail += "\nexecution_phase=gpu_initialization";
  }

  EngineProcessFailure f;
  // The label may be moved only now, after its comparison with "mapper" above. earlier_attempts,
  // geometric_no_model and last_reported_splats keep their defaults for the caller to fill.
  f.label = std::move(label);
  f.detail = std::move(detail);
  f.termination = term;
  if (kind) f.kind = std::string(*kind);
  f.engine = engine;
  // Only these two kinds are marked as guesses from text here; classify() also marks the trainer
  // kinds it finds by phrase.
  f.heuristic = kind == kMapperStorage || kind == kMapperSource;
  if (engine == kEngineTrainer) f.export_failure = d.final_export_failure;
  return f;
}

}  // namespace tz
