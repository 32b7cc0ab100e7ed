#pragma once
// The finished earlier projects of the catalogue as the runtime estimate reads them.
#include <vector>

#include "pipeline/planning/estimate.h"

namespace tz::pipeline {

std::vector<RuntimeSample> catalogue_runtime_samples();

}  // namespace tz::pipeline
