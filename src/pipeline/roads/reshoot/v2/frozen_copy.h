#pragma once
// The executor's copy source from the frozen snapshot of a re-shoot source.
#include "pipeline/reshoot/source/snapshot.h"
#include "pipeline/roads/reshoot/v2/executor.h"

namespace tz::pipeline::reshoot_runner {

FrozenCopySource frozen_copy_source(const reshoot_source::FrozenReshootSource& frozen);

}  // namespace tz::pipeline::reshoot_runner
