// The records described in media/: each read from a compact text writes the same bytes back.
#include <string>

#include <gtest/gtest.h>

#include "record_round_trip.h"

#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/panorama/cache.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/frames/frame_times.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"

namespace tz::media {
namespace {

using testing::round_trip;
using testing::RoundTrip;

// The comparison is on text, so key order, spacing, the spelling of numbers and the choice between
// null and an omitted key are checked along with the values. Renaming or reordering a written key
// of one of these records breaks its case here.
TEST(MediaRecords, EveryRecordRoundTripsByteForByte) {
  struct Case {
    const char* text;
    // The round_trip instantiation for the record's type, which lets unrelated types share one
    // table and one loop.
    RoundTrip round_trip;
  };
  // Some records appear twice to cover their optional parts. FramePlan comes once with
  // bridgeSourceFrames and once without it, and the missing key must not come back as null;
  // PanoramaFrameRecord instead writes its unset orientation, timestampSeconds and pts as explicit
  // nulls. In the first checkpoint the second image has no "original", and the second checkpoint
  // has no imageSources. Numbers such as 15.0 and 90.0 must keep their ".0", and the pts values
  // -12 and -1001 their sign.
  const Case cases[] = {
      {R"({"duration":2.5,"width":640,"height":480,"fps":29.97,"totalFrames":75,"codec":"h264","rotation":-90,"pixelFormat":"yuva420p","hasAlpha":true})",
       round_trip<VideoInfo>},
      {R"({"sourceFrameIndex":3,"timestampSeconds":0.1})", round_trip<PlannedFrame>},
      {R"({"retentionRatio":0.5,"samplingFps":15.0,"estimatedFrames":10,"rescueMaxFrames":4,"bridgeSourceFrames":8,"minimumFrameOverrideApplied":true})",
       round_trip<FramePlan>},
      {R"({"retentionRatio":0.5,"samplingFps":15.0,"estimatedFrames":10,"rescueMaxFrames":0,"minimumFrameOverrideApplied":false})",
       round_trip<FramePlan>},
      {R"({"version":6,"autoRetryEnabled":false,"frameSamplingRatio":null,"frameSamplingFps":2.5})",
       round_trip<GenerationPolicy>},
      {R"({"imageCount":12,"width":100,"height":50,"hasAlpha":false,"requiresLargeSequenceConfirmation":true})",
       round_trip<ImageSequenceInfo>},
      {R"({"sourceIdentity":"s","unsupported":false,"confirmedErp":true,"requiresChoice":false,"supportedErp":true,"reason":"r","previewJpeg":[255,216,0]})",
       round_trip<ProjectionDetection>},
      {R"({"preparedName":"p.png","batchId":"b","sourceName":"s.jpg","sourceSha256":"ab","orientation":6,"sourceIndex":2,"timestampSeconds":null,"pts":null})",
       round_trip<PanoramaFrameRecord>},
      {R"({"preparedName":"p.png","batchId":"b","sourceName":"v.mp4","sourceSha256":"ab","orientation":null,"sourceIndex":2,"timestampSeconds":0.5,"pts":-12})",
       round_trip<PanoramaFrameRecord>},
      {R"({"path":"/a/b.jpg","size":7,"modified_nanos":"123"})", round_trip<OriginalImageIdentity>},
      {R"({"version":2,"sourceSha256":"ab","sfmWidth":4096,"sfmHeight":2048,"faceSize":1024,"fieldOfViewDegrees":90.0,"imageSources":[{"source_image_index":0,"source_name":"a.jpg","source_sha256":"cd","orientation":1,"prepared_name":"frame_0000000000.png","original":{"path":"/a.jpg","size":3,"modified_nanos":"9"}},{"source_image_index":1,"source_name":"b.jpg","source_sha256":"ef","orientation":3,"prepared_name":"frame_0000000001.png"}]})",
       round_trip<PanoramaCheckpoint>},
      {R"({"version":1,"sourceSha256":"ab","sfmWidth":4096,"sfmHeight":2048,"faceSize":1024,"fieldOfViewDegrees":90.0})",
       round_trip<PanoramaCheckpoint>},
      {R"({"sourceFrameIndex":4,"pts":-1001,"timestampSeconds":0.133})", round_trip<FrameTime>},
  };
  // EXPECT rather than ASSERT lets the remaining records run after one has failed.
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.text), c.text);
}

}  // namespace
}  // namespace tz::media
