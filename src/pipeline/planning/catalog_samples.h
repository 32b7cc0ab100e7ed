#pragma once
// The finished earlier projects of the catalogue as the runtime estimate reads them: one sample
// per project with a recorded duration and frame count.
#include <vector>

#include "pipeline/planning/estimate.h"

namespace tz::pipeline {

std::vector<RuntimeSample> catalog_runtime_samples();

}  // namespace tz::pipeline
