#pragma once
// Creation of the project of a generation request (GenerationInputs: user materials or an
// imported COLMAP model): the request is authorised, canonicalised, checked against the camera
// policy and inspected once more against what the user confirmed; the engines are verified; the
// project folder is made with its first project.json and state.json (the input checkpoint of the
// canonical request in it) and entered in the catalogue; both records are completed for the run;
// and the project is handed to PipelineRunner::execute_project, whose dispatcher runs the
// multi-source road.
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/publication/result.h"
#include "pipeline/run/runner.h"
#include "project/store/manager.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kReshootColmapRefused =
    "补拍暂不支持导入 COLMAP 重建结果，请添加视频或图片。";

// The base of the project name: "colmap", "images" (one file list), the file stem of one video
// or image folder, or "mixed".
std::string project_base_name(const GenerationInputs& request);
// "video" for exactly one video material, "images" otherwise.
project::ProjectInputType project_input_type(const GenerationInputs& request);

Result<PipelineResult> generate_inputs(PipelineRunner& runner, project::ProjectManager manager,
                                       GenerationInputs inputs,
                                       const std::optional<std::string>& reshoot_source,
                                       project::Quality quality);

// The re-shoot entry of a run that carries a generation request (PipelineRunner::inputs): that
// request, a re-shoot of the source project `source`, with the runner's confirmed re-shoot
// options.
Result<PipelineResult> generate_reshoot_inputs(PipelineRunner& runner,
                                               const project::ProjectManager& manager,
                                               const std::string& source, project::Quality quality);

// The dispatcher table's entry: the request in its JSON form, no re-shoot source.
Result<PipelineResult> generate_inputs_entry(PipelineRunner& runner,
                                             const project::ProjectManager& manager,
                                             const json::Value& request, project::Quality quality);

}  // namespace tz::pipeline::collection
