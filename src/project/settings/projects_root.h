#pragma once
// What may be stored as the projects root: an absolute path without a NUL, outside the
// system's own pseudo file systems (/proc, /sys, /dev). A relative root would name another
// folder for every working directory; "/proc/self" names another folder for every process.
// And what a folder of this user's records (the projects root, the task records folder) must be
// before anything is kept in it: this user's own, and out of every other user's reach.
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/files/fs.h"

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
// The folder is judged by its canonical path, each folder of which is looked at without
// following anything, so a link on the way (someone else's or not) decides nothing. An ancestor
// refused only for its mode is named with the command that closes it ("；请执行 chmod go-w …").
Status check_own_folder(const std::filesystem::path& folder, std::string_view what);

// The program's own folders `own` (one name or more, as "Korvanthium" or
// "app.quintavor.desktop/phone-link") below `base`, a folder that is not the program's (the data
// home, the cache home, the documents folder), as an earlier build may have left them, mended or
// refused before they are used. `base` is judged as given (a link on it that another user owns,
// in a folder others may write, is refused) and then by descriptors from "/": it and every folder
// above it must be this user's or root's and closed to others, or sticky, else
// "{what}的上级目录可被其他用户替换：{folder}" (with "；请执行 chmod go-w {folder} 后重试" when
// only its mode lets others in; that folder is never changed here). From `base` down every folder
// of `own` is opened with O_NOFOLLOW and mended through that descriptor: one open to others is
// brought to 0700; a link where it goes, or anything another user made there, is set aside as
// "{name}.corrupt-{time}" (renamed inside the folder holding it, never followed) and the folder
// made anew, 0700. Inside the last, every folder of this user's is brought to 0700 and mended the
// same way, every file of this user's that no one else may write is brought to 0600; a lock
// file ("*.lock") is left to its lock, which replaces one others can open; what another user owns
// or may write is set aside whole, never used, except the names in `judged_by_reader`, records
// whose reader refuses and sets them aside with its own text. Nothing is followed. A missing folder
// is made (0700) when `create` is set; else the descriptor returned is empty and the folder is made
// 0700 when needed.
Result<fs::Fd> open_own_folders(const std::filesystem::path& base, const std::filesystem::path& own,
                                std::string_view what, bool create,
                                std::initializer_list<std::string_view> judged_by_reader = {});
// open_own_folders of `folder`'s last name below its parent, without keeping a descriptor.
Status mend_own_folder(const std::filesystem::path& folder, std::string_view what,
                       std::initializer_list<std::string_view> judged_by_reader = {});

// The projects root of one run: `root` resolved once to its canonical path (the part that does
// not exist yet joined to it as given), after the checks of check_projects_root, with every
// existing folder of that path judged as check_own_folder judges (the root itself when it exists,
// else its nearest existing ancestor and those above). Every write of the run goes below the
// path returned, which no other user can redirect; nothing is created here. The root is first
// judged as given: a link on it that another user owns in a folder others may write is refused
// ("项目根目录的上级目录可被其他用户替换：{link}").
Result<std::filesystem::path> resolve_projects_root(const std::filesystem::path& root);

// The refusal of a record file of this user's (settings.json, tasks.json) that `st` describes
// when another user owns it or may write it: "{what}属于其他用户：{path}",
// "{what}允许其他用户写入：{path}". None for a file of this user's alone.
std::optional<std::string> foreign_record_refusal(const struct stat& st,
                                                  const std::filesystem::path& path,
                                                  std::string_view what);

}  // namespace tz::project
