/*
 * A video encoding has three names here: the text kind of a transceiver, the rid index and the
 * control-schema type. Conversions out of the text go through the rid index, and schema types come
 * back through the text kind. Camera or screen share is not part of the kind, so it is passed and
 * recovered separately.
 */
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"

namespace videoService {

RidIndex RetranslateTransceiverType::ToRidUint32() const {
  if (value_ == LowQuality) return RidLow;
  if (value_ == MediumQuality) return RidMedium;
  if (value_ == HighQuality) return RidHigh;
  return RidNoSimulcast;
}

sfu::TransceiverType RetranslateTransceiverType::ToSfuProto(bool isContent) const {
  switch (ToRidUint32()) {
    case RidLow:
      return isContent ? sfu::ScreenSharingLow : sfu::VideoLow;
    case RidMedium:
      return isContent ? sfu::ScreenSharingMedium : sfu::VideoMedium;
    case RidHigh:
      return isContent ? sfu::ScreenSharingHigh : sfu::VideoHigh;
    default:
      return isContent ? sfu::ScreenSharing : sfu::Video;
  }
}

SenderPriority InitialSenderPriority(TranscieverType type) {
  return type == TranscieverTypeContent ? SenderPriorityHigh : SenderPriorityNormal;
}

TranscieverType TypeTranscieverFromProto(sfu::TransceiverType type) {
  switch (type) {
    case sfu::ScreenSharing:
    case sfu::ScreenSharingLow:
    case sfu::ScreenSharingMedium:
    case sfu::ScreenSharingHigh:
      return TranscieverTypeContent;
    // Audio and padding types land here too; IsVideoProto is what tells them apart.
    default:
      return TranscieverTypeVideo;
  }
}

RetranslateTransceiverType RetranslateTransceiverTypeFromProto(sfu::TransceiverType type) {
  switch (type) {
    case sfu::VideoLow:
    case sfu::ScreenSharingLow:
      return RetranslateTransceiverType(RetranslateTransceiverType::LowQuality);
    case sfu::VideoMedium:
    case sfu::ScreenSharingMedium:
      return RetranslateTransceiverType(RetranslateTransceiverType::MediumQuality);
    case sfu::VideoHigh:
    case sfu::ScreenSharingHigh:
      return RetranslateTransceiverType(RetranslateTransceiverType::HighQuality);
    // Plain video and plain screen share both end up here, so going back through ToSfuProto needs
    // isContent from TypeTranscieverFromProto.
    default:
      return RetranslateTransceiverType(RetranslateTransceiverType::Default);
  }
}

RidIndex OnlyRidFromProto(sfu::TransceiverType type) { return RetranslateTransceiverTypeFromProto(type).ToRidUint32(); }

bool IsVideoProto(sfu::TransceiverType type) {
  switch (type) {
    case sfu::Audio:
    case sfu::AudioScreenSharing:
    case sfu::Padding:
      return false;
    default:
      // An enum value can hold a number the schema does not define; such a number is not video.
      return sfu::TransceiverType_IsValid(type);
  }
}

}  // namespace videoService
