/*
 * Checks how the stored project records are read, written and refused: project metadata, the
 * pipeline state with its nested checkpoints, frame and training records, and the creation intent.
 * Tests of valid input parse a small text, look at the defaults it was given, and often compare
 * the rewritten text exactly, so key order and the choice between null and a left-out key are part
 * of what is held fixed. Refusal tests mostly splice one bad piece into a valid base,
 * kMinimalProject or kFlags, and look for a fragment of the error message. Changing either base
 * therefore affects many tests at once.
 */
#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "presets/config_scope.h"
#include "project/checkpoints/state.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"

namespace tz::project {
namespace {

std::string err(const Error& e) {
  return e.display();
}
bool has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// ASSERT macros return without a value and so can't be used in a function that returns a config.
// The failure is recorded with EXPECT instead, and a default config is returned so that a failed
// result is never dereferenced.
presets::PipelineOptimizationConfig embedded_config() {
  auto c = presets::parse_and_validate(presets::embedded_pipeline_config_text());
  EXPECT_TRUE(c) << c.error();
  return c ? *c : presets::PipelineOptimizationConfig{};
}

// Holds just the four required keys. The id is in upper case and must come back in lower case. The
// opening brace has to stay the first character, because tests insert further keys at index 1.
constexpr const char* kMinimalProject =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","createdAt":"2026-03-01T10:00:00Z",
        "sourcePath":"/videos/a.mp4","quality":"high"})";

TEST(ProjectMetadata, MinimalRecordTakesDefaults) {
  auto m = ProjectMetadata::parse(kMinimalProject);
  ASSERT_TRUE(m) << err(m.error());
  EXPECT_EQ(m->id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // A record without schemaVersion is read as version 9 rather than refused.
  EXPECT_EQ(m->schema_version, 9u);
  EXPECT_EQ(m->app_id, "");
  EXPECT_EQ(m->status, ProjectStatus::Running);
  EXPECT_EQ(m->input_type, ProjectInputType::Video);
  EXPECT_EQ(m->model, "final.ply");
  EXPECT_EQ(m->transform, splat::GaussianTransform{});
  EXPECT_EQ(m->editing, splat::GaussianEditing{});
  EXPECT_EQ(m->quality, Quality::High);
  EXPECT_TRUE(m->name.empty() && m->project_path.empty());
}

TEST(ProjectMetadata, WritesKeysInOrderWithNullsAndOmissions) {
  auto m = ProjectMetadata::parse(kMinimalProject);
  ASSERT_TRUE(m);
  const std::string text = m->to_json().dump();
  // Searching backwards from position 0 can only match at index 0, so this is a prefix test. The
  // prefix ends where the value of transform begins, and the next check covers the end of the
  // text.
  EXPECT_EQ(
      text.rfind(
          R"({"schemaVersion":9,"appId":"","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"","createdAt":"2026-03-01T10:00:00Z","startedAt":null,"completedAt":null,"durationMs":null,"status":"running","sourcePath":"/videos/a.mp4","inputType":"video","quality":"high","projectPath":"","outputPath":null,"output":null,"failureMessage":null,"model":"final.ply","transform":)",
          0),
      0u)
      << text;
  EXPECT_TRUE(text.ends_with(R"("reshoot":null})")) << text;
  // These two keys are left out when unset, unlike output or startedAt, which are written as null.
  EXPECT_FALSE(has(text, "workspaceTaskId"));
  EXPECT_FALSE(has(text, "imported"));
  auto back = ProjectMetadata::parse(m->to_json().pretty());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
}

TEST(ProjectMetadata, RefusesMalformedRecords) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Puts the extra keys straight after the opening brace, followed by the comma that the first
  // original key then needs.
  auto with = [](std::string_view extra) {
    std::string t = kMinimalProject;
    t.insert(1, std::string(extra) + ",");
    return t;
  };
  // The first four rows each drop one required key. Later rows show that a key with a default
  // still refuses null, as model does, that 4294967296, one past the largest 32-bit unsigned
  // value, is out of range for schemaVersion, and that text after the closing brace is an error.
  const Case cases[] = {
      {R"({"createdAt":"2026-03-01T10:00:00Z","sourcePath":"/a","quality":"fast"})",
       "missing field `id`"},
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sourcePath":"/a","quality":"fast"})",
       "missing field `createdAt`"},
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","createdAt":"2026-03-01T10:00:00Z","quality":"fast"})",
       "missing field `sourcePath`"},
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","createdAt":"2026-03-01T10:00:00Z","sourcePath":"/a"})",
       "missing field `quality`"},
      {with(R"("status":"Running")"), "unknown variant `Running`"},
      {with(R"("inputType":"image")"), "unknown variant `image`"},
      {with(R"("name":"a","name":"b")"), "duplicate field `name`"},
      {with(R"("durationMs":-1)"), "invalid value"},
      {with(R"("schemaVersion":4294967296)"), "invalid value"},
      {with(R"("model":null)"), "invalid type: null"},
      {with(
           R"("output":{"finalPly":"/o.ply","fileSize":1,"splatCount":1,"inputImages":1,"registeredImages":1,"registeredRatio":1.0})"),
       "missing field `points3d`"},
      {R"({"id":"nope","createdAt":"2026-03-01T10:00:00Z","sourcePath":"/a","quality":"fast"})",
       "UUID"},
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","createdAt":"yesterday","sourcePath":"/a","quality":"fast"})",
       "RFC 3339"},
      {std::string(kMinimalProject) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = ProjectMetadata::parse(c.text);
    ASSERT_FALSE(m) << c.text;
    // A bad UUID or date is reported as the same Json kind of error as broken syntax, so only the
    // message tells them apart.
    EXPECT_TRUE(m.error().is(Error::Kind::Json));
    EXPECT_TRUE(has(err(m.error()), c.message)) << c.text << " -> " << err(m.error());
  }
}

TEST(ProjectMetadata, NestedReshootAndImportDefaults) {
  std::string text = kMinimalProject;
  // The reshoot part stops after its four paths and ids, so the camera, size and count fields have
  // to come from defaults. The import part carries an unknown key that must be ignored on reading
  // and absent on writing.
  text.insert(
      1,
      R"("reshoot":{"sourceProjectId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sourceProjectPath":"/p","sourceFinalPly":"/p/final.ply","reshootSourcePath":"/v.mp4"},
                 "imported":{"sourceModelPath":"/m.ply","sourceFormat":"compressedPly","sourceFingerprint":{"sha256":"ab","fileSize":5},"extra":[1]},)");
  auto m = ProjectMetadata::parse(text);
  ASSERT_TRUE(m) << err(m.error());
  ASSERT_TRUE(m->reshoot && m->imported);
  EXPECT_EQ(m->reshoot->camera_id, 0u);
  EXPECT_FALSE(m->reshoot->has_alpha);
  EXPECT_EQ(m->imported->source_format, ImportedGaussianFormat::CompressedPly);
  const std::string written = m->imported->to_json().dump();
  EXPECT_EQ(
      written,
      R"({"sourceModelPath":"/m.ply","sourceFormat":"compressedPly","sourceFingerprint":{"sha256":"ab","fileSize":5,"modifiedMs":null},"canonicalModelPath":null,"colmap":null})");

  for (const char* bad : {R"("PLY")", R"("compressed_ply")"}) {
    std::string t = text;
    // 15 is the length of "compressedPly" with its quotes, 13 letters plus 2. Both replacements
    // must fail, since the name is matched exactly, including case and separators.
    t.replace(t.find(R"("compressedPly")"), 15, bad);
    EXPECT_FALSE(ProjectMetadata::parse(t)) << bad;
  }
  for (const char* size : {"-1", "1.5"}) {
    std::string t = text;
    // 12 is the length of the text "fileSize":5, made up of 10 characters for the quoted key, the
    // colon and the digit. A size has to be a whole number that is not negative.
    t.replace(t.find(R"("fileSize":5)"), 12, std::string(R"("fileSize":)") + size);
    EXPECT_FALSE(ProjectMetadata::parse(t)) << size;
  }
  // databasePath and imagesPath are absent as well, yet the error names reshootEligible: the paths
  // are optional and the flag is not.
  auto colmap = ImportedColmapProvenance::from_json(value_of(json::parse(
      R"({"rootPath":"/c","sparseModelPath":"/c/0","registeredImages":1,"points3d":2,"cameraCount":1})")));
  ASSERT_FALSE(colmap);
  EXPECT_TRUE(has(err(colmap.error()), "missing field `reshootEligible`"));
}

TEST(ProjectMetadata, Ownership) {
  auto m = ProjectMetadata::parse(kMinimalProject);
  ASSERT_TRUE(m);
  const Uuid id = m->id;
  // The minimal record has an empty app id, so ownership depends on the folder being named after
  // the project id. A trailing slash on the path makes no difference.
  EXPECT_FALSE(has_project_ownership(*m, "/somewhere/else", id));
  EXPECT_TRUE(has_project_ownership(*m, "/projects/" + id, id));
  EXPECT_TRUE(has_project_ownership(*m, "/projects/" + id + "/", id));
  // Once the app id matches, the folder name no longer matters, but the id passed in must still be
  // the record's own.
  m->app_id = std::string(kAppId);
  EXPECT_TRUE(has_project_ownership(*m, "/somewhere/else", id));
  EXPECT_FALSE(has_project_ownership(*m, "/somewhere/else", new_uuid()));
}

// The six required keys without braces, so that callers can place other keys before or after them.
// Each caller adds the braces and the commas.
constexpr const char* kFlags =
    R"("stage":"matching","preset":"fast","featuresComplete":true,"matchingComplete":false,"reconstructionComplete":false,"brushComplete":false)";

TEST(PipelineState, RequiredKeysInOrder) {
  struct Case {
    const char* text;
    const char* missing;
  };
  // When several keys are missing, the error names the first in the record's order: an empty
  // object reports stage, and adding stage moves the report on to preset.
  const Case cases[] = {
      {"{}", "missing field `stage`"},
      {R"({"stage":"created"})", "missing field `preset`"},
      {R"({"stage":"created","preset":"high","featuresComplete":true,"matchingComplete":true,"reconstructionComplete":true})",
       "missing field `brushComplete`"},
  };
  for (const auto& c : cases) {
    auto s = PipelineStateFile::parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_TRUE(has(err(s.error()), c.missing)) << err(s.error());
  }
  auto arr = PipelineStateFile::parse("[]");
  ASSERT_FALSE(arr);
  EXPECT_TRUE(has(err(arr.error()), "struct PipelineStateFile"));
}

TEST(PipelineState, MinimalRecordDefaultsAndRewrite) {
  // Covers what disappears on rewriting: the unknown key, the null gps and the empty
  // retryCachePending list. The line break after the closing brace is accepted, unlike the
  // trailing characters refused in the next test.
  auto s = PipelineStateFile::parse(std::string("{") + kFlags +
                                    R"(,"future":{"x":[1,2]},"gps":null,"retryCachePending":[]})" +
                                    "\n");
  ASSERT_TRUE(s) << err(s.error());
  EXPECT_EQ(s->image_matching_strategy, ImageMatchingStrategy::Exhaustive);
  EXPECT_EQ(s->video_projection, VideoProjection::Perspective);
  // A stored record without the key reads as false, whereas created_for() starts new projects with
  // the planner enabled.
  EXPECT_FALSE(s->planner_enabled);
  EXPECT_FALSE(s->gps);
  EXPECT_EQ(
      s->compact(),
      R"({"artifactManifests":{"version":0,"entries":{}},"imageMatchingStrategy":"exhaustive","videoProjection":"perspective","configuration":null,"stage":"matching","preset":"fast","video":null,"inputType":"video","imageSequence":null,"frames":null,"plannerEnabled":false,"bridgeBackfill":{"status":"notEvaluated","plan":null,"initialModel":null,"selectedModel":null,"finalRegisteredImages":null,"finalPoints3d":null,"durationMs":null},"brushTraining":{"oomRetryUsed":false,"oomRetryStarted":false},"featuresComplete":true,"matchingComplete":false,"reconstructionComplete":false,"brushComplete":false,"reshoot":null})");
}

TEST(PipelineState, RefusesBadValues) {
  // The extra text comes before the flags, so passing another stage makes the one in kFlags the
  // duplicate.
  auto with = [](std::string_view extra) { return "{" + std::string(extra) + "," + kFlags + "}"; };
  // Errors inside nested records surface with the nested field's name. The reshoot row with
  // sourceImageCount -1 also lacks every required flag, yet the bad value is what gets reported,
  // because it is met before the check for missing keys.
  const std::pair<std::string, const char*> cases[] = {
      {with(R"("artifactManifests":null)"), "invalid type: null"},
      {with(R"("imageMatchingStrategy":"Sequential")"), "unknown variant `Sequential`"},
      {with(R"("plannerEnabled":null)"), "invalid type: null"},
      {with(R"("stage":"created")"), "duplicate field `stage`"},
      {with(R"("brushTraining":{"executionOptions":{"version":1,"alpha":"mask"}})"),
       "unknown variant `mask`"},
      {with(R"("frames":{"retentionRatio":0.5,"samplingFps":2.0})"),
       "missing field `estimatedFrames`"},
      {with(
           R"("reshoot":{"sourceSnapshotComplete":true,"supplementalFramesComplete":true,"supplementalFeaturesComplete":true,"incrementalMatchingComplete":true})"),
       "missing field `incrementalReconstructionComplete`"},
      {with(R"("reshoot":{"sourceImageCount":-1})"), "invalid value"},
      {"{" + std::string(kFlags) + "} {}", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    auto s = PipelineStateFile::parse(text);
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(has(err(s.error()), message)) << text << " -> " << err(s.error());
  }
}

TEST(PipelineState, CreatedForWritesTableOrder) {
  auto s = PipelineStateFile::created_for(Quality::Fast, ProjectInputType::Images);
  EXPECT_EQ(
      s.compact(),
      R"({"artifactManifests":{"version":0,"entries":{}},"imageMatchingStrategy":"exhaustive","videoProjection":"perspective","configuration":null,"stage":"created","preset":"fast","video":null,"inputType":"images","imageSequence":null,"frames":null,"plannerEnabled":true,"bridgeBackfill":{"status":"notEvaluated","plan":null,"initialModel":null,"selectedModel":null,"finalRegisteredImages":null,"finalPoints3d":null,"durationMs":null},"brushTraining":{"oomRetryUsed":false,"oomRetryStarted":false},"featuresComplete":false,"matchingComplete":false,"reconstructionComplete":false,"brushComplete":false,"reshoot":null})");
  // The indented text ends at the closing brace, with no line break after it.
  EXPECT_EQ(s.pretty().back(), '}');
}

TEST(PipelineState, OpaqueCheckpointsRoundTripWhole) {
  // The keys are not in the order the writer uses, so the result can't be compared with this text.
  // The test compares the state after a second reading, and the two rewritten texts, instead.
  const std::string text =
      std::string("{") +
      R"("generationPolicy":{"version":7,"autoRetryEnabled":true},"gps":{"version":1,"status":"pending","fingerprint":"","transform":null,"outputIdentity":null,"inputIdentity":null,"manifestIdentity":null,"referenceValid":false},"inputs":{"sources":[{"id":1}]},"imageSequence":{"imageCount":3},"retryCachePending":["x","y"],)" +
      kFlags +
      R"(,"reshoot":{"recipe":{"version":2,"options":{"condition":"good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"},"initial":{"reconstruction":"incremental","training":"warm"},"actual":{"reconstruction":"incremental","training":"warm"},"batchId":"b","trainingFallbacks":2},"sourceSnapshotComplete":true,"supplementalFramesComplete":false,"supplementalFeaturesComplete":false,"incrementalMatchingComplete":false,"incrementalReconstructionComplete":false,"colmapInputVersion":null}})";
  auto s = PipelineStateFile::parse(text);
  ASSERT_TRUE(s) << err(s.error());
  auto again = PipelineStateFile::parse(s->pretty());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(again->compact(), s->compact());
  EXPECT_TRUE(has(s->compact(), R"("gps":{"version":1,"status":"pending","fingerprint":"")"));
  EXPECT_TRUE(has(s->compact(), R"("retryCachePending":["x","y"])"));
  // The input has this key with null, and writing drops it.
  EXPECT_FALSE(has(s->compact(), "colmapInputVersion"));
  // The retry recorded in this text is the trainingFallbacks count of 2, which counts because a
  // generation policy is present too.
  EXPECT_TRUE(s->automatically_retried());
}

TEST(PipelineState, AutomaticallyRetried) {
  auto s = PipelineStateFile::created_for(Quality::High, ProjectInputType::Video);
  s.brush_training.oom_retry_started = true;
  EXPECT_FALSE(s.automatically_retried());  // no generation policy
  // The retry flag set above starts to count once a policy exists. From here on the policy stays
  // in place, so the later steps test the retry records alone: clearing the flag gives false
  // again, an empty reshoot state or recipe adds nothing, and one reconstruction fallback is
  // enough for true.
  s.generation_policy = GenerationPolicy{};
  EXPECT_TRUE(s.automatically_retried());
  s.brush_training.oom_retry_started = false;
  EXPECT_FALSE(s.automatically_retried());
  s.reshoot = ReshootState{};
  EXPECT_FALSE(s.automatically_retried());
  s.reshoot->recipe = ReshootRecipe{};
  EXPECT_FALSE(s.automatically_retried());
  s.reshoot->recipe->reconstruction_fallbacks = 1;
  EXPECT_TRUE(s.automatically_retried());
}

TEST(PipelineState, ReshootComparisonForm) {
  auto s = PipelineStateFile::created_for(Quality::High, ProjectInputType::Video);
  // The form is an array, so each position carries meaning and unset entries hold their place as
  // null. The third entry is the training checkpoint and the last is the stage.
  EXPECT_EQ(reshoot_comparison_form(s),
            R"([null,false,{"oomRetryUsed":false,"oomRetryStarted":false},null,"created"])");
  // Only the five required flags are given. Missing counts come back as 0 and missing booleans as
  // false, while unset optional parts such as the recipe are not written at all.
  auto r = ReshootState::from_json(value_of(json::parse(
      R"({"sourceSnapshotComplete":true,"supplementalFramesComplete":true,"supplementalFeaturesComplete":false,"incrementalMatchingComplete":false,"incrementalReconstructionComplete":false})")));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->to_json().dump(),
      R"({"sourceSnapshotComplete":true,"supplementalFramesComplete":true,"supplementalFeaturesComplete":false,"incrementalMatchingComplete":false,"incrementalReconstructionComplete":false,"sourceImageCount":0,"reshootFrameCount":0,"maskCount":0,"hasAlpha":false,"registeredReshootCount":0,"snapshotV3Ready":false})");
}

// state.json and its re-shoot section are JSON objects only: an array of every value in key order
// is a type error naming the record, not a record.
TEST(PipelineState, ArrayFormIsRefused) {
  auto reshoot = ReshootState::from_json(value_of(
      json::parse(R"([null,null,true,true,true,true,true,0,0,0,false,null,0,null,false])")));
  ASSERT_FALSE(reshoot);
  EXPECT_TRUE(has(err(reshoot.error()), "invalid type: sequence, expected struct ReshootState"))
      << err(reshoot.error());
  const auto created = PipelineStateFile::created_for(Quality::Fast, ProjectInputType::Video);
  const json::Value object = created.to_json();
  // Built from the members of a real state, so no value is missing or out of order and the refusal
  // can only be about the array form. The connection proof and the creation intent, by contrast,
  // do accept arrays.
  json::Value values = json::Value::array();
  for (const auto& m : object.members()) values.push_back(m.value);
  auto state = PipelineStateFile::from_json(values);
  ASSERT_FALSE(state);
  EXPECT_TRUE(has(err(state.error()), "invalid type: sequence, expected struct PipelineStateFile"))
      << err(state.error());
}

// The GPS checkpoint and the connection proof are read as their records: a checkpoint without its
// fingerprint and a proof array too short for its required values fail, and both round trip.
TEST(PipelineState, GpsCheckpointAndConnectionProofAreTyped) {
  // Written in the writer's own key order and with its nulls, because the whole fragment is
  // searched for in the rewritten text further down. The same goes for the proof, whose
  // candidateSha256 is left out and must not reappear as null.
  const std::string gps =
      R"("gps":{"version":1,"status":"complete","fingerprint":"f0","transform":{"rotation":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]],"scale":2.0,"translation":[1.0,2.0,3.0]},"outputIdentity":"o","inputIdentity":null,"manifestIdentity":"m","referenceValid":true})";
  const std::string proof =
      R"("connectionProof":{"version":1,"sourceIdentity":"s","reconstructionIdentity":"r","oldRegistered":3,"newRegistered":2})";
  const std::string reshoot =
      R"("reshoot":{)" + proof +
      R"(,"sourceSnapshotComplete":true,"supplementalFramesComplete":true,"supplementalFeaturesComplete":true,"incrementalMatchingComplete":true,"incrementalReconstructionComplete":true})";
  auto s = PipelineStateFile::parse("{" + gps + "," + kFlags + "," + reshoot + "}");
  ASSERT_TRUE(s) << err(s.error());
  ASSERT_TRUE(s->gps);
  EXPECT_EQ(s->gps->status, "complete");
  EXPECT_EQ(s->gps->transform->scale, 2.0);
  ASSERT_TRUE(s->reshoot && s->reshoot->connection_proof);
  EXPECT_EQ(s->reshoot->connection_proof->old_registered, 3u);
  EXPECT_FALSE(s->reshoot->connection_proof->candidate_sha256);
  EXPECT_TRUE(has(s->compact(), gps)) << s->compact();
  EXPECT_TRUE(has(s->compact(), proof)) << s->compact();

  auto no_fingerprint = PipelineStateFile::parse("{" + std::string(kFlags) +
                                                 R"(,"gps":{"version":1,"status":"pending"}})");
  ASSERT_FALSE(no_fingerprint);
  EXPECT_TRUE(has(err(no_fingerprint.error()), "missing field `fingerprint`"));

  struct Case {
    const char* text;
    const char* expect;  // empty: reads
  };
  // In array form the sixth value, candidateSha256, may be left off, so five values still read.
  // Three are too few, and the message gives the full count of 6. The object form reports the
  // missing key by name instead.
  const Case proofs[] = {
      {R"([1,"s","r",3,2,"c"])", ""},
      {R"([1,"s","r",3,2])", ""},
      {R"([1,"s","r"])", "invalid length 3, expected struct ConnectionProof with 6 elements"},
      {R"({"version":1,"sourceIdentity":"s","reconstructionIdentity":"r","oldRegistered":3})",
       "missing field `newRegistered`"},
      {R"("proof")", "expected struct ConnectionProof"},
  };
  for (const auto& c : proofs) {
    auto p = ConnectionProof::from_json(value_of(json::parse(c.text)));
    if (*c.expect == 0) {
      ASSERT_TRUE(p) << c.text << ": " << err(p.error());
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(has(err(p.error()), c.expect)) << err(p.error());
    }
  }
}

TEST(FrameState, FromPlanAndMinimalRecord) {
  FramePlan plan;
  plan.selected_frames = {{0, 0.0}, {30, 1.0}};
  plan.candidate_frames = {{0, 0.0}, {15, 0.5}, {30, 1.0}};
  plan.retention_ratio = 0.5;
  plan.sampling_fps = 2;
  plan.estimated_frames = 2;
  FrameState f = FrameState::from_plan(plan);
  // from_plan() stamps version 2 on new frame states, while the minimal record below keeps the
  // field empty. A stored record without the version thus stays distinguishable from a new one.
  EXPECT_EQ(f.colmap_input_version, 2u);
  EXPECT_EQ(f.initial_extracted_frames, 2u);
  const std::string text = f.to_json().dump();
  // A plan says nothing yet about the extracted files, so these three are written as null, whereas
  // the unset bridgeSourceFrames is left out.
  EXPECT_TRUE(has(text, R"("extractedFrames":null,"imageFormat":null,"maskCount":null)"));
  EXPECT_FALSE(has(text, "bridgeSourceFrames"));
  auto back = FrameState::from_json(value_of(json::parse(text)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  auto minimal = FrameState::from_json(value_of(
      json::parse(R"({"retentionRatio":0.5,"samplingFps":2.0,"estimatedFrames":10,"x":1})")));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->colmap_input_version);
  EXPECT_TRUE(minimal->selected_frames.empty());
  EXPECT_FALSE(has(minimal->to_json().dump(), "\"x\""));
}

TEST(TrainingCheckpoint, AlphaModes) {
  auto empty = BrushTrainingCheckpoint::from_json(value_of(json::parse("{}")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json().dump(), R"({"oomRetryUsed":false,"oomRetryStarted":false})");
  // With no saved options the argument decides: true gives "transparent" and false gives the empty
  // mode.
  EXPECT_EQ(*empty->alpha_mode(true), AlphaMode{"transparent"});
  EXPECT_EQ(*empty->alpha_mode(false), AlphaMode{});

  auto masked =
      BrushExecutionOptions::from_json(value_of(json::parse(R"({"version":1,"alpha":"masked"})")));
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked->alpha_mode(), AlphaMode{"masked"});
  EXPECT_EQ(*BrushExecutionOptions{}.alpha_mode(), AlphaMode{});
  // An unknown version is still readable as a record. It is refused only when the alpha mode is
  // asked for, so callers must check that result as well.
  auto v2 =
      BrushExecutionOptions::from_json(value_of(json::parse(R"({"version":2,"alpha":"masked"})")));
  ASSERT_TRUE(v2);
  auto mode = v2->alpha_mode();
  ASSERT_FALSE(mode);
  EXPECT_EQ(*mode.error().text(), "Unsupported saved Brush execution options");
  BrushTrainingCheckpoint c;
  c.execution_options = *v2;
  // The checkpoint passes the failure on. It does not fall back to the argument, as it does when
  // no options are saved.
  EXPECT_FALSE(c.alpha_mode(true));
  auto missing = BrushExecutionOptions::from_json(value_of(json::parse(R"({"version":1})")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has(err(missing.error()), "missing field `alpha`"));
}

TEST(CreationIntent, ReserveIdentityAndFolder) {
  CreationRequest req;
  req.task_id = new_uuid();
  req.input_path = "/captures/Front Door.mp4";
  req.projects_root = "/projects";
  req.quality = Quality::High;
  req.configuration = embedded_config();
  // Reserving the same request twice must give the same request identity but new project and
  // intent ids and a new folder. The identity therefore can't depend on anything generated during
  // the call.
  auto a = reserve_creation_intent(req, new_uuid());
  auto b = reserve_creation_intent(req, new_uuid());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->request_identity, b->request_identity);
  EXPECT_EQ(a->request_identity.size(), 64u);
  EXPECT_NE(a->project_id, b->project_id);
  EXPECT_NE(a->intent_id, b->intent_id);
  EXPECT_NE(a->project_path, b->project_path);
  const std::string folder = a->project_path.filename().string();
  EXPECT_EQ(a->project_path.parent_path(), "/projects");
  // The name is a 15-character prefix, the 10 characters of Front_Door and 8 characters of the
  // project id, joined by two underscores: 35 in all. The file's extension is dropped and its
  // space becomes an underscore.
  ASSERT_EQ(folder.size(), 15u + 1 + 10 + 1 + 8) << folder;
  // The name part starts at index 16, after the prefix and its underscore. Twelve characters cover
  // "Front_Door_", which is 11 long, and the first character of the id.
  EXPECT_EQ(folder.substr(16, 12), "Front_Door_" + uuid_simple(a->project_id).substr(0, 1));
  EXPECT_TRUE(folder.ends_with(uuid_simple(a->project_id).substr(0, 8)));

  // Each variant starts from a copy of the original request, so a changed identity can be traced
  // to the one field that was altered.
  CreationRequest other = req;
  other.quality = Quality::Fast;
  EXPECT_NE(reserve_creation_intent(other, new_uuid())->request_identity, a->request_identity);
  other = req;
  other.configuration.shared.minimum_selected_frames += 1;
  EXPECT_NE(reserve_creation_intent(other, new_uuid())->request_identity, a->request_identity);
  other = req;
  other.reshoot_source_project_id = new_uuid();
  EXPECT_TRUE(reserve_creation_intent(other, new_uuid())
                  ->project_path.filename()
                  .string()
                  .find("_reshoot_") != std::string::npos);
  other = req;
  // The byte FF never occurs in valid UTF-8, so this path can't be expressed as JSON text, and the
  // reservation fails with a Json error instead of altering the name.
  other.input_path = "/captures/\xff.mp4";
  auto bad = reserve_creation_intent(other, new_uuid());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Json));

  // Both JSON forms read back.
  auto back = ProjectCreationIntent::from_json(value_of(json::parse(a->to_json().pretty())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
  const json::Value written = a->to_json();
  json::Value arr = json::Value::array();
  // An array is read by position, so a key that the object form left out needs a null to hold its
  // place. These four come first, in this order.
  for (const char* k : {"ordinaryImagePreparationVersion", "cameraGroupingPolicyVersion",
                        "baPolicyVersion", "brushExecutionOptions"})
    arr.push_back(written.find(k) ? *written.find(k) : json::Value());
  for (const auto& m : written.members())
    if (m.key != "brushExecutionOptions" && m.key.find("Version") == std::string::npos)
      arr.push_back(m.value);
  auto from_array = ProjectCreationIntent::from_json(value_of(json::parse(arr.dump())));
  ASSERT_TRUE(from_array) << err(from_array.error());
  EXPECT_EQ(*from_array, *a);
}

}  // namespace
}  // namespace tz::project
