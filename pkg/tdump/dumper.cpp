/*
 * Supplies the shared error for closed dumpers and maps configured media kinds to the record
 * format's values.
 */
#include "pkg/tdump/dumper.h"

namespace tdump {

const base::Error& ErrDumperClosed() {
  static const base::Error err = base::Error::New("dumper closed");
  return err;
}

dump::MediaKind ToProtoKind(MediaKind kind) {
  switch (kind) {
    case MediaKind::kAudio:
      return dump::MEDIA_KIND_AUDIO;
    case MediaKind::kVideo:
      return dump::MEDIA_KIND_VIDEO;
    case MediaKind::kScreenSharing:
      return dump::MEDIA_KIND_SCREEN_SHARING;
  }
  // Reached when kind holds none of the three values above.
  return dump::MEDIA_KIND_UNKNOWN;
}

}  // namespace tdump
