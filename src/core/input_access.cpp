/*
 * Resolves links and ".." in the input before comparing it with the allowed roots, so the decision
 * rests on where the path really leads, and hands back that resolved path.
 */
#include "core/input_access.h"

#include <algorithm>

namespace tz::fs {

namespace {

// Components are compared whole: "/a/bc" is not inside "/a/b", since "bc" differs from "b".
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

ServiceResult<std::filesystem::path> authorize_input(const std::filesystem::path& input,
                                                     std::span<const std::filesystem::path> roots) {
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(input, ec);
  if (ec) return service_fail("INVALID_PATH", "输入不存在或不可访问");
  const bool admitted = std::any_of(roots.begin(), roots.end(), [&](const auto& root) {
    std::error_code rec;
    const std::filesystem::path croot = std::filesystem::canonical(root, rec);
    return !rec && croot == root && lies_inside(canon, croot);
  });
  if (!admitted) return service_fail("PATH_NOT_AUTHORIZED", "素材路径不在设置中授权的目录内");
  return canon;
}

}  // namespace tz::fs
