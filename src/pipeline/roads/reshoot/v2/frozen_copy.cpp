/*
 * Copies the name list, panorama records and asset paths of a frozen source into the executor's
 * own struct; it touches no file on disk.
 */
#include "pipeline/roads/reshoot/v2/frozen_copy.h"

namespace tz::pipeline::reshoot_runner {

FrozenCopySource frozen_copy_source(const reshoot_source::FrozenReshootSource& frozen) {
  FrozenCopySource s;
  s.names = frozen.context.names;
  s.panorama_records = frozen.context.panorama_records;
  s.frames = frozen.frames;
  s.colmap_frames = frozen.colmap_frames;
  s.masks = frozen.masks;
  s.database = frozen.database;
  s.model = frozen.sparse;
  return s;
}

}  // namespace tz::pipeline::reshoot_runner
