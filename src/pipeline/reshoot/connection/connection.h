#pragma once
// The proof that a re-shoot's old images (the frozen source project) and new images (the new
// captures) ended in one reconstructed model. The proof is bound to exactly the inputs it was
// made for through the connection identity (the two name groups, the snapshot binding, the
// execution plan, the request and the recipe's plan, identities and batch), and to one trained
// candidate afterwards; any change of those makes a stored proof no longer count.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/reshoot/connection_proof.h"

namespace tz::pipeline::reshoot_connection {

inline constexpr std::string_view kIncompleteHistory =
    "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。";
inline constexpr std::string_view kNoNewImage =
    "补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。";
inline constexpr std::string_view kNoOldImage = "补拍素材未能与原场景建立联系，已停止生成。";

struct ConnectionGroups {
  std::set<std::string> old_names;
  std::set<std::string> new_names;
  std::string identity;  // SHA-256 of the identity document, lower-case hex
};

// The two groups from the state (the input checkpoint's "__source" source and the others, or
// without a checkpoint the recipe's name lists) and their connection identity.
Result<ConnectionGroups> groups(const project::PipelineStateFile& state);
// Both groups must have a registered image: no new one is the first refusal.
Status check_counts(uint64_t old_registered, uint64_t new_registered);
// The proof for a sparse model folder, or none when the run needs no proof.
Result<std::optional<project::ConnectionProof>> validate_model(
    const project::PipelineStateFile& state, const std::filesystem::path& model,
    const CancellationToken& cancel);
// Whether the stored proof covers the current inputs and this trained candidate.
Result<bool> candidate_is_proven(const project::PipelineStateFile& state,
                                 std::string_view candidate_identity);

}  // namespace tz::pipeline::reshoot_connection
