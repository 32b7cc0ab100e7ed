/*
 * Splits a re-shoot's image names into an old and a new group, hashes them together with the run's
 * settings into one identity, and uses that identity to issue a connection proof and to recheck it
 * later. validate_model() counts how many registered images of a model fall in either group and
 * stamps the proof with the identity from groups(). candidate_is_proven() calls groups() again, so
 * a stored proof is held against the state as it is now. Both first ask needs_proof(), and a run
 * that needs none passes without its groups being built. The state is read here and not changed;
 * storing the proof is the caller's job.
 */
#include "pipeline/reshoot/connection/connection.h"

#include "core/records/crypto.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_connection {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kFrozenSource = "__source";

Error incomplete() {
  return Error::message(std::string(kIncompleteHistory));
}

// A name is an ordinary relative path: no control separators, no root, no "..", no leading ".".
bool safe_name(std::string_view name) {
  // The explicit length 5 keeps the leading NUL in the set; without it the literal would end at
  // that NUL and the search would look for nothing.
  if (name.empty() || name.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string::npos)
    return false;
  const stdfs::path p{std::string(name)};
  if (p.is_absolute()) return false;
  bool first = true;
  for (const stdfs::path& part : p) {
    const std::string& c = part.native();
    if (c.empty()) continue;
    // "." is refused only as the first component, so "./a.jpg" fails while "a/./b.jpg" passes. The
    // empty component that a trailing slash produces is skipped above.
    if (c == "/" || c == ".." || (c == "." && first)) return false;
    first = false;
  }
  return true;
}

bool needs_proof(const project::PipelineStateFile& state,
                 const std::optional<InputCheckpoint>& inputs) {
  if (state.reshoot) return true;
  // Without a re-shoot section, an input checkpoint still calls for a proof when its plan demands
  // a new source; a checkpoint without a plan does not.
  return inputs && inputs->executionPlan && inputs->executionPlan->success.requireAnyNewSource;
}

json::Value names_value(const std::set<std::string>& names) {
  json::Value a = json::Value::array();
  // A std::set iterates in sorted order, so the order in which names were listed has no effect on
  // the identity.
  for (const std::string& n : names) a.push_back(json::Value(n));
  return a;
}

}  // namespace

Result<ConnectionGroups> groups(const project::PipelineStateFile& state) {
  TZ_TRY(inputs, input_checkpoint_of(state));
  // The lists hold pointers into the state and the local checkpoint, which both outlive them;
  // names are copied only when they enter a group.
  std::vector<const std::string*> old_list, new_list;
  const project::ReshootRecipe* recipe =
      state.reshoot && state.reshoot->recipe ? &*state.reshoot->recipe : nullptr;
  if (!inputs) {
    if (!recipe) return fail(incomplete());
    for (const auto& n : recipe->source_names) old_list.push_back(&n);
    for (const auto& n : recipe->new_names) new_list.push_back(&n);
  } else {
    const SourceCheckpoint* frozen = nullptr;
    for (const SourceCheckpoint& s : inputs->sources)
      if (s.id == kFrozenSource) {
        frozen = &s;
        break;
      }
    if (!frozen) return fail(incomplete());
    for (const auto& n : frozen->names) old_list.push_back(&n);
    for (const SourceCheckpoint& s : inputs->sources)
      if (s.id != kFrozenSource)
        for (const auto& n : s.names) new_list.push_back(&n);
  }
  ConnectionGroups g;
  // One set serves both lists, so the groups come out disjoint: "a.jpg" listed twice in one list,
  // or once in each, fails on its second insert.
  std::set<std::string> seen;
  for (auto* list : {&old_list, &new_list})
    for (const std::string* n : *list) {
      if (!safe_name(*n) || !seen.insert(*n).second) return fail(incomplete());
      (list == &old_list ? g.old_names : g.new_names).insert(*n);
    }
  if (g.old_names.empty() || g.new_names.empty()) return fail(incomplete());

  // Positions in this array carry the meaning, so an absent value is pushed as null instead of
  // being skipped. Changing the tag, the order or the number of entries changes the identity and
  // makes stored proofs stop matching.
  json::Value doc = json::Value::array();
  doc.push_back(json::Value("reshoot-connection-v1"));
  doc.push_back(names_value(g.old_names));
  doc.push_back(names_value(g.new_names));
  doc.push_back(state.reshoot && state.reshoot->snapshot_v3_identity
                    ? json::Value(*state.reshoot->snapshot_v3_identity)
                    : json::Value());
  doc.push_back(inputs && inputs->executionPlan ? inputs->executionPlan->to_json() : json::Value());
  doc.push_back(inputs ? inputs->request.to_json() : json::Value());
  if (recipe) {
    doc.push_back(json::Value::array(
        {recipe->actual.to_json(), json::Value(recipe->options.source_identity),
         json::Value(recipe->options.input_identity), json::Value(recipe->batch_id)}));
  } else {
    doc.push_back(json::Value());
  }
  g.identity = crypto::sha256_hex(doc.dump());
  return g;
}

Status check_counts(uint64_t old_registered, uint64_t new_registered) {
  if (new_registered == 0) return fail_message(std::string(kNoNewImage));
  if (old_registered == 0) return fail_message(std::string(kNoOldImage));
  return {};
}

Result<std::optional<project::ConnectionProof>> validate_model(
    const project::PipelineStateFile& state, const stdfs::path& model,
    const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (!needs_proof(state, inputs)) return std::optional<project::ConnectionProof>();
  TZ_TRY(g, groups(state));
  TZ_TRY(registered, sfm::read_registered_images(model));
  std::set<std::string> names;
  for (const sfm::RegisteredImage& r : registered)
    if (!names.insert(r.name).second) return fail(incomplete());
  uint64_t old_count = 0, new_count = 0;
  // Registered names that belong to neither group are ignored. With a, b and x registered, old {a}
  // and new {b, c} give the counts 1 and 1.
  for (const std::string& n : names) {
    if (g.old_names.contains(n)) ++old_count;
    if (g.new_names.contains(n)) ++new_count;
  }
  TZ_CHECK(check_counts(old_count, new_count));
  TZ_TRY(files, sfm::reusable_model_files(model));
  crypto::Sha256 h;
  // File names are hashed along with the digests, so two files that swap contents give another
  // identity. The result also depends on the order in which the files are listed.
  for (const stdfs::path& f : files) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    h.update(f.filename().string());
    TZ_TRY(digest, media::panorama::fingerprint(f));
    h.update(digest);
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  // candidate_sha256 is not set here, so a proof does not satisfy candidate_is_proven() until a
  // candidate's hash has been added.
  project::ConnectionProof proof;
  proof.version = 1;
  proof.source_identity = g.identity;
  proof.reconstruction_identity = h.finish_hex();
  proof.old_registered = old_count;
  proof.new_registered = new_count;
  return std::optional<project::ConnectionProof>(std::move(proof));
}

Result<bool> candidate_is_proven(const project::PipelineStateFile& state,
                                 std::string_view candidate_identity) {
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (!needs_proof(state, inputs)) return true;
  // The groups are built before the stored proof is looked at, so an unusable name list is an
  // error and not the answer false.
  TZ_TRY(g, groups(state));
  if (!state.reshoot || !state.reshoot->connection_proof) return false;
  const project::ConnectionProof& p = *state.reshoot->connection_proof;
  // A count larger than its group cannot belong to these inputs: 4 old images registered out of 3
  // old names gives false.
  if (p.version != 1 || p.source_identity != g.identity || p.reconstruction_identity.empty() ||
      p.old_registered > g.old_names.size() || p.new_registered > g.new_names.size() ||
      !p.candidate_sha256 || *p.candidate_sha256 != candidate_identity)
    return false;
  // A matching proof with a zero count is an error, not false, so a caller that recomputes on
  // false does not get that far.
  TZ_CHECK(check_counts(p.old_registered, p.new_registered));
  return true;
}

}  // namespace tz::pipeline::reshoot_connection
