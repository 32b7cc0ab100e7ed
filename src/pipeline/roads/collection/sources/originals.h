#pragma once
// The member files of one image material taken into the run: each is opened once (by the run's
// opener, which refuses a link and a name outside the allowed folders), checked on that open
// file and linked or copied from it into the source's own folder; everything after reads only
// those copies. The identity of the open files is the one compared with the confirmed material.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "core/threads/cancel.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/inputs/material.h"
#include "project/store/paths.h"

namespace tz::pipeline::collection {

namespace stdfs = std::filesystem;

struct TakenImages {
  std::vector<stdfs::path> files;  // this run's own copies, in member order
  std::string identity;            // the material identity of the files that were opened
};

// The folder beside a source's work files that its taken files stay in for the rest of the run's
// life (what later stages read in place of the user's files), under media::taken_input_name.
stdfs::path taken_folder(const stdfs::path& work);

// The project's own copy of the k-th original of a prepared image source, found from the source
// position in its prepared names; none when the project holds none (one prepared by an older
// build, or names of another form).
std::optional<stdfs::path> taken_original(const project::ProjectPaths& paths,
                                          const std::vector<std::string>& names, size_t k,
                                          const stdfs::path& member);

// The refusal of the k-th (from 0) of n inputs that could not be opened or taken.
using media::input_refusal;

// Takes `members` of `source` into `folder` (made fresh; removed again when anything fails). A
// member that cannot be taken is refused with its code and reason and its position among the
// members, never its path: "{code}: {reason}（第 {k} 张图片，共 {n} 张）".
Result<TakenImages> take_images(const fs::InputOpen& open, const InputSource& source,
                                const std::vector<stdfs::path>& members, const stdfs::path& folder,
                                const CancellationToken& cancel);

}  // namespace tz::pipeline::collection
