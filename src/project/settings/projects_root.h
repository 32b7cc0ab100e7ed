#pragma once
// What may be stored as the projects root: an absolute path without a NUL, outside the
// system's own pseudo file systems (/proc, /sys, /dev). A relative root would name another
// folder for every working directory; "/proc/self" names another folder for every process.
// And what a folder of this user's records (the projects root, the task records folder) must be
// before anything is kept in it: this user's own, and out of every other user's reach.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tz::project {

// Why `root` cannot be the projects root, or none when it can.
std::optional<std::string> projects_root_refusal(const std::filesystem::path& root);
// The refusal as the settings commands report it ("项目根目录必须为绝对路径" for a relative
// root, the unsupported-path error otherwise).
Status check_projects_root(const std::filesystem::path& root);

// The refusal of an existing folder that another user could take over: one owned by another
// user, one that others may write into (others' write bit, or the group's bit for a group other
// than this user's own), or one whose ancestor another user may write into without the sticky
// bit, or owns (the system's own folders, owned by root, are fine), which lets them rename the
// folder away and put their own in its place. `what` names the folder in the texts, as
// "项目根目录" or "任务记录目录": "{what}属于其他用户：{path}", "{what}允许其他用户写入：{path}",
// "{what}的上级目录可被其他用户替换：{ancestor}".
Status check_own_folder(const std::filesystem::path& folder, std::string_view what);

}  // namespace tz::project
