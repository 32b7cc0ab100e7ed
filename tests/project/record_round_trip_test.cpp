// The records described in project/ and the neighbouring records state.json and project.json
// embed: each read from a compact text writes the same bytes back.
#include <string>

#include <gtest/gtest.h>

#include "record_round_trip.h"

#include "project/checkpoints/state.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"
#include "project/records/provenance.h"
#include "project/reshoot/connection_proof.h"
#include "project/settings/mcp_settings.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "sfm/gps/gps.h"
#include "sfm/gps/gps_fix.h"
#include "splat/edits/editing.h"

namespace tz::project {
namespace {

using testing::round_trip;
using testing::RoundTrip;

// Puts records of unrelated types through one table by pairing each text with the round_trip
// instance for its type. The comparison is on bytes, so a row has to be written just as the
// record's writer would write it: same key order, no spaces, and the same spelling of numbers. A
// text that is merely valid JSON for the record can fail here.
TEST(ProjectRecords, EveryRecordRoundTripsByteForByte) {
  struct Case {
    // Compact JSON in the writer's own form. Keys that the reader would ignore or fill in with a
    // default can't be added or dropped freely, since the rewritten text would then differ from
    // this one.
    const char* text;
    // The round_trip instance for the record type that the text describes. Pairing a text with the
    // wrong type shows up only when the test runs, because every instance has to fit this one
    // member type.
    RoundTrip round_trip;
  };
  // Points to watch when adding a row: whole-valued floating-point fields keep their fraction, as
  // in 2.0, and a ratio of 2 images in 3 is spelled 0.6666666666666666. Some unset fields are
  // written as null, such as altitude in a GPS fix, while others vanish: the last row has no
  // defaultGpu key, though the settings row above it shows one. In ReshootState a null
  // colmapInputVersion would be dropped on writing, so that row gives it a value.
  const Case cases[] = {
      {R"({"finalPly":"/o/final.ply","fileSize":10,"splatCount":4,"inputImages":3,"registeredImages":2,"registeredRatio":0.6666666666666666,"points3d":7})",
       round_trip<ProjectOutput>},
      {R"({"sourceProjectId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sourceProjectPath":"/p","sourceFinalPly":"/p/final.ply","reshootSourcePath":"/v.mp4","cameraId":2,"cameraModel":"PINHOLE","width":640,"height":480,"hasAlpha":true,"maskCount":1,"sourceImageCount":9,"reshootFrameCount":4,"registeredReshootCount":3})",
       round_trip<ReshootProvenance>},
      {R"({"retentionRatio":0.25,"samplingFps":2.0,"estimatedFrames":2,"extractedFrames":2,"imageFormat":"png","maskCount":null,"hasAlpha":false,"colmapInputVersion":2,"initialExtractedFrames":2,"selectedFrames":[{"sourceFrameIndex":0,"timestampSeconds":0.0}],"candidateFrames":[],"bridgeSourceFrames":8,"rescueMaxFrames":4,"minimumFrameOverrideApplied":true})",
       round_trip<FrameState>},
      {R"({"version":1,"alpha":"transparent"})", round_trip<BrushExecutionOptions>},
      {R"({"executionOptions":{"version":1,"alpha":"masked"},"datasetIdentity":"d","fineSplatBudget":{"version":2,"coefficient":0.4,"registeredImages":120,"effectivePixels":248832000,"sparsePoints":51234,"trackedPoints":50877,"observations":301442,"meanTrackLength":5.924877646087623,"requestedMaxSplats":1024811,"quality":"balanced","trainingMaxResolution":1600},"oomRetryUsed":true,"oomRetryStarted":false,"oomRetrySourceCount":5})",
       round_trip<BrushTrainingCheckpoint>},
      {R"({"version":1,"sourceIdentity":"s","reconstructionIdentity":"r","oldRegistered":3,"newRegistered":2,"candidateSha256":"c"})",
       round_trip<ConnectionProof>},
      {R"({"recipe":{"version":2,"normalParametersVersion":1,"cameraAssignment":{"version":1,"reusedCameraId":3},"options":{"condition":"good","cameraRelation":"same","allowFallback":true,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"exhaustive"},"initial":{"reconstruction":"incremental","training":"warm"},"actual":{"reconstruction":"full","training":"cold"},"batchId":"0123456789abcdef0123456789abcdef","reconstructionFallbacks":1,"trainingFallbacks":0,"expandedMatching":true,"sourceNames":["a.png"],"newNames":["b.png"],"warmParameters":{"growthStart":1000,"shDegree":3,"lrMean":0.00016,"lrMeanEnd":1.6e-6,"lrCoeffsDc":0.0025,"lrOpac":0.05,"lrScale":0.005,"lrRotation":0.001,"meanNoiseWeight":0.5},"initSha256":"abc","initGeoreference":"colmap-sha256:x","storedInputIdentity":"in","panoramaFrames":[{"preparedName":"b.png","batchId":"0123456789abcdef0123456789abcdef","sourceName":"p.jpg","sourceSha256":"d","orientation":1,"sourceIndex":0,"timestampSeconds":null,"pts":null}]},"sourceSnapshotComplete":true,"supplementalFramesComplete":false,"supplementalFeaturesComplete":false,"incrementalMatchingComplete":false,"incrementalReconstructionComplete":false,"sourceImageCount":1,"reshootFrameCount":2,"maskCount":3,"hasAlpha":true,"colmapInputVersion":2,"registeredReshootCount":4,"snapshotV3Identity":"i","snapshotV3Ready":true})",
       round_trip<ReshootState>},
      {R"({"version":1,"status":"fallback","fingerprint":"f","transform":null,"outputIdentity":null,"inputIdentity":"i","manifestIdentity":null,"referenceValid":false,"databaseRecoveryVisualOnly":true})",
       round_trip<sfm::gps::Checkpoint>},
      {R"({"version":1,"records":[{"name":"a.jpg","fix":{"latitude":1.5,"longitude":2.5,"altitude":null,"horizontalStd":10.0,"verticalStd":20.0},"source":"/s/a.jpg","sourceIdentity":"x"}],"origin":null})",
       round_trip<sfm::gps::Manifest>},
      {R"({"position":[1.0,2.0,3.0],"rotation":[0.0,0.5,0.0],"scale":2.0})",
       round_trip<splat::GaussianTransform>},
      {R"({"crop":{"kind":"box","center":[0.0,0.0,0.0],"size":[1.0,1.0,1.0],"inverted":true},"revision":3,"sourceSplatCount":10,"deletedCount":2,"cleanup":"strong"})",
       round_trip<splat::GaussianEditing>},
      {R"({"schemaVersion":1,"projects":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","path":"/p/a"}]})",
       round_trip<ProjectIndex>},
      {R"({"intent":{"ordinaryImagePreparationVersion":2,"baPolicyVersion":1,"brushExecutionOptions":{"version":1,"alpha":"masked"},"intentId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","projectId":"7f9619ff-8b86-d011-b42d-00c04fc964ff","taskId":"8f9619ff-8b86-d011-b42d-00c04fc964ff","creatingRunId":"9f9619ff-8b86-d011-b42d-00c04fc964ff","projectPath":"/p/x","requestIdentity":"r"},"ready":true})",
       round_trip<ProjectCreationState>},
      {R"({"sourceModelPath":"/m.ply","sourceFormat":"compressedPly","sourceFingerprint":{"sha256":"ab","fileSize":4,"modifiedMs":null},"canonicalModelPath":null,"colmap":{"rootPath":"/c","sparseModelPath":"/c/sparse/0","databasePath":"/c/db","imagesPath":null,"registeredImages":3,"points3d":9,"cameraCount":1,"reshootEligible":false,"reshootReason":"r"}})",
       round_trip<ImportedProjectProvenance>},
      {R"({"mcp":{"enabled":true,"port":40000,"inputRoots":["/a","/b c"]},"schemaVersion":1,"projectsRoot":"/home/u/Projects","plannerEnabled":false,"hardware":{"defaultGpu":{"localDeviceId":"gpu-0","deviceKind":"discreteGpu","selectionConfidence":"pciIdentity"},"askOnMultipleGpus":false}})",
       round_trip<AppSettings>},
      {R"({"askOnMultipleGpus":true})", round_trip<HardwareSettings>},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports every record whose text differs. A failure
  // prints both texts, and their keys show which record is concerned, so the rows need no label.
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.text), c.text);
}

}  // namespace
}  // namespace tz::project
