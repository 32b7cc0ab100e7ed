#pragma once
// The user's own folders, from the XDG variables and the home folder: the data home, the state
// home and the documents folder. Where the application keeps its files below them is the
// project store's business.
#include <filesystem>
#include <optional>

namespace tz::fs {

// $XDG_DATA_HOME (absolute), else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> home_dir();
// The state home, where the engine health log lives: $XDG_STATE_HOME when set and not empty,
// else $HOME/.local/state; none without either.
std::optional<std::filesystem::path> state_home();
// The configured documents folder (XDG_DOCUMENTS_DIR), else home + "Documents", else local data
// dir + "Documents".
std::optional<std::filesystem::path> documents_dir();

}  // namespace tz::fs
