#pragma once
// The freedesktop trash: a path moves to "files/" of a trash folder under a name of its own,
// beside an "info/{name}.trashinfo" that records where it came from and when, so that the file
// manager can restore it. A path on the file system of the home trash (XDG_DATA_HOME/Trash,
// else ~/.local/share/Trash) goes there; a path on another file system goes to the trash of its
// volume: "{top}/.Trash/{uid}" when the administrator made "{top}/.Trash" (a real sticky
// folder), else "{top}/.Trash-{uid}", made when missing and used only when it is this user's
// own real folder. Nothing is ever deleted outright and nothing is copied across file systems:
// a path with no trash on its own file system stays where it is. A trash and its "files/" and
// "info/" must be this user's alone (the home trash also below folders no other user can swap):
// one another user owns or may write is refused with a text naming it ("回收站允许其他用户写入：
// {folder}；请执行 chmod go-w {folder} 后重试", "回收站属于其他用户：{folder}"), never used.
#include <filesystem>
#include <vector>

#include "core/errors/error.h"

namespace tz::app::operations {

// The trash folder of the home.
Result<std::filesystem::path> home_trash();

// The trash folder that a path of this absolute path's file system goes to; made when missing.
Result<std::filesystem::path> trash_for(const std::filesystem::path& path);

// Moves an existing absolute path into its trash; the failure is an I/O error and the path is
// left in place.
Status move_to_trash(const std::filesystem::path& path);

// Moves every path into its trash, or none: every trash is found before anything moves, and a
// move that fails puts the paths already moved back where they were.
Status move_all_to_trash(const std::vector<std::filesystem::path>& paths);

}  // namespace tz::app::operations
