/*
 * Converts dump settings between text and enum values by exact, case-sensitive comparison. Media
 * kinds report unknown text as an error, while the two mode parsers return nullopt and leave the
 * reporting to the caller. Mode texts come from the header's arrays by position, so reordering an
 * array changes both directions of the conversion.
 */
#include "configs/dump_kinds.h"

namespace tdump {

base::Result<MediaKind> ParseMediaKind(std::string_view text) {
  if (text == "audio") return MediaKind::kAudio;
  if (text == "video") return MediaKind::kVideo;
  if (text == "screenSharing") return MediaKind::kScreenSharing;
  return base::Errorf("unknown kind: {}", text);
}

std::string_view MediaKindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::kAudio:
      return "audio";
    case MediaKind::kVideo:
      return "video";
    case MediaKind::kScreenSharing:
      return "screenSharing";
  }
  // Reached only when the value matches none of the enumerators, for example after a cast from an
  // integer.
  return "unknown";
}

std::optional<DumpMode> ParseDumpMode(std::string_view text) {
  if (text == kDumpModes[0]) return DumpMode::kPcap;
  if (text == kDumpModes[1]) return DumpMode::kTdump;
  return std::nullopt;
}

std::string_view DumpModeName(DumpMode mode) { return kDumpModes[mode == DumpMode::kPcap ? 0 : 1]; }

std::optional<WriteMode> ParseWriteMode(std::string_view text) {
  if (text == kWriteModes[0]) return WriteMode::kFile;
  if (text == kWriteModes[1]) return WriteMode::kS3;
  return std::nullopt;
}

std::string_view WriteModeName(WriteMode mode) { return kWriteModes[mode == WriteMode::kFile ? 0 : 1]; }

}  // namespace tdump
