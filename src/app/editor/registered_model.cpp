/*
 * Turns the text a request carries, an ID or a header, into typed values, and answers bad input
 * with a failed Result or an empty optional. The header readers share one pattern: look the name
 * up, refuse bytes other than tab and printable ASCII, then parse the whole value.
 */
#include "app/editor/registered_model.h"

#include <charconv>
#include <string_view>

#include "core/records/json.h"
#include "project/store/catalog.h"
#include "splat/edits/deletion_mask.h"

namespace tz::app::editor {

namespace {

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

Result<std::string> revision_deletions(const std::filesystem::path& folder,
                                       const splat::GaussianEditing& editing) {
  // With no deletions the mask is asked for under revision 0, so the real revision number is not
  // used to look for a bitmap it does not have.
  if (editing.deleted_count != 0) return splat::read_mask(folder, editing);
  splat::GaussianEditing none = editing;
  none.revision = 0;
  return splat::read_mask(folder, none);
}

Result<std::string> project_uuid(const std::string& text) {
  auto id = json::parse_uuid(text);
  if (!id) return fail_message("项目 ID 无效");
  return *id;
}

Result<Registered> registered(const std::string& id) {
  TZ_TRY(model, project::registered_final_ply_for_project(id));
  TZ_TRY(found, project::load_registered_project(id));
  return Registered{std::move(found.first), std::move(model), std::move(found.second)};
}

std::optional<std::string> header_uuid(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || !visible_ascii(it->second)) return std::nullopt;
  return json::parse_uuid(it->second);
}

std::optional<uint64_t> header_number(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || !visible_ascii(it->second)) return std::nullopt;
  std::string_view text = it->second;
  // from_chars takes no plus sign, so one is stripped; the digit check then refuses "+", "++5" and
  // "-1".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond uint64_t sets ec, and trailing text as in "12a" leaves end short; both give
  // none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tz::app::editor
