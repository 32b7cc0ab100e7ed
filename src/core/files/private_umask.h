#pragma once
// What the program writes is the user's alone: each program sets its own umask to 077 at its
// start, before any thread, so that every file and folder it creates, and every one the engines
// it starts (they inherit the umask) create, is 0600 / 0700 whatever umask the user had. The
// user's own umask is kept for exports, which go where the user chose and are theirs to share:
// an export is given 0666 (a folder 0777) less that umask explicitly.
#include <sys/types.h>

#include <filesystem>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::fs {

// At a program's start: the umask becomes 077 and the one found is kept as the user's. Once per
// process (later calls keep the umask found first).
void keep_private_umask();

// The user's umask: the one found by keep_private_umask, or the process's current one when it
// has not run (a library used by another program).
mode_t user_umask();

// 0666 and 0777 less the user's umask.
mode_t export_file_mode();
mode_t export_folder_mode();

// Gives the export just created through `fd` the user's mode (export_file_mode()).
Status give_export_mode(int fd);

// A new export file (as create_exclusive) with the user's mode.
Result<Fd> create_export(const std::filesystem::path& p);

}  // namespace tz::fs
