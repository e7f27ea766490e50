/*
 * Checks how the video service names its sources: the text of a quality kind, the index of an
 * encoding and the transceiver type of the control protocol must convert into one another without
 * loss. The cases sit in tables and the tests walk them with plain value comparisons, so no
 * fixture, loop or shared state is involved. A new control type needs a row in the two-way table
 * as well as in the one-way ones.
 */
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace videoService {
namespace {

// Matching is exact: "lowquality" in lower case and "LowQuality " with a trailing blank both fall
// back to RidNoSimulcast, just as the empty text does.
TEST(RetranslateTransceiverTypeTest, ToRidUint32) {
  const struct {
    std::string text;
    RidIndex rid;
  } cases[] = {
      {"LowQuality", RidLow},     {"MediumQuality", RidMedium}, {"HighQuality", RidHigh},
      {"default", RidNoSimulcast}, {"", RidNoSimulcast},         {"lowquality", RidNoSimulcast},
      {"LowQuality ", RidNoSimulcast},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetranslateTransceiverType(c.text).ToRidUint32(), c.rid) << "'" << c.text << "'";
  }
  EXPECT_EQ(RetranslateTransceiverType().String(), "default");
}

TEST(RetranslateTransceiverTypeTest, ToSfuProto) {
  const struct {
    std::string text;
    sfu::TransceiverType camera, content;
  } cases[] = {
      {"LowQuality", sfu::VideoLow, sfu::ScreenSharingLow},
      {"MediumQuality", sfu::VideoMedium, sfu::ScreenSharingMedium},
      {"HighQuality", sfu::VideoHigh, sfu::ScreenSharingHigh},
      {"default", sfu::Video, sfu::ScreenSharing},
      {"", sfu::Video, sfu::ScreenSharing},
      {"highquality", sfu::Video, sfu::ScreenSharing},
  };
  // One kind maps to two protocol types, and the flag picks between them: "LowQuality" gives
  // VideoLow for false and ScreenSharingLow for true.
  for (const auto& c : cases) {
    const RetranslateTransceiverType kind(c.text);
    EXPECT_EQ(kind.ToSfuProto(false), c.camera) << "'" << c.text << "'";
    EXPECT_EQ(kind.ToSfuProto(true), c.content) << "'" << c.text << "'";
  }
}

// The whole table of control types, read in both directions: an offerer's
// announcement of a kind must come back, at the answerer, as the same kind,
// source and encoding.
TEST(SourceKindsTest, ControlTypeTable) {
  // The encodings are written as plain numbers here, so reordering the index constants fails this
  // test; 3 stands for a source without simulcast.
  const struct {
    sfu::TransceiverType type;
    TranscieverType source;
    std::string_view kind;
    RidIndex onlyRid;
  } table[] = {
      {sfu::Video, TranscieverTypeVideo, "default", 3},
      {sfu::VideoLow, TranscieverTypeVideo, "LowQuality", 0},
      {sfu::VideoMedium, TranscieverTypeVideo, "MediumQuality", 1},
      {sfu::VideoHigh, TranscieverTypeVideo, "HighQuality", 2},
      {sfu::ScreenSharing, TranscieverTypeContent, "default", 3},
      {sfu::ScreenSharingLow, TranscieverTypeContent, "LowQuality", 0},
      {sfu::ScreenSharingMedium, TranscieverTypeContent, "MediumQuality", 1},
      {sfu::ScreenSharingHigh, TranscieverTypeContent, "HighQuality", 2},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(sfu::TransceiverType_Name(row.type));
    EXPECT_TRUE(IsVideoProto(row.type));
    EXPECT_EQ(TypeTranscieverFromProto(row.type), row.source);
    const RetranslateTransceiverType kind = RetranslateTransceiverTypeFromProto(row.type);
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(OnlyRidFromProto(row.type), row.onlyRid);
    // Closes the circle: ScreenSharingLow is read as content plus "LowQuality", and those two must
    // give ScreenSharingLow again.
    EXPECT_EQ(kind.ToSfuProto(row.source == TranscieverTypeContent), row.type);
  }
}

TEST(SourceKindsTest, NonVideoTypes) {
  for (auto type : {sfu::Audio, sfu::AudioScreenSharing, sfu::Padding}) {
    SCOPED_TRACE(sfu::TransceiverType_Name(type));
    EXPECT_FALSE(IsVideoProto(type));
    // The source type falls back to video even for audio and padding, so its result means
    // something only after IsVideoProto has said yes.
    EXPECT_EQ(TypeTranscieverFromProto(type), TranscieverTypeVideo);
  }
  // A number outside the table is refused too, so the check has to accept known video types rather
  // than exclude the three above.
  EXPECT_FALSE(IsVideoProto(static_cast<sfu::TransceiverType>(42)));
}

TEST(SourceKindsTest, PrioritiesAndPrinting) {
  EXPECT_EQ(InitialSenderPriority(TranscieverTypeVideo), SenderPriorityNormal);
  EXPECT_EQ(InitialSenderPriority(TranscieverTypeContent), SenderPriorityHigh);
  // Both enums print as their numbers, which log and error texts such as "type=1" rely on.
  EXPECT_EQ(fmt::format("type={} priority={}", TranscieverTypeContent, SenderPriorityNormal), "type=1 priority=0");
}

}  // namespace
}  // namespace videoService
