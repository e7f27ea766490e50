#pragma once

// The names of dump settings, shared by the configuration, which checks them
// as written, and the dumpers, which act on them.

#include <array>
#include <optional>
#include <string_view>

#include "pkg/base/result.h"

namespace tdump {

// The kind of media a dumped stream carries.
enum class MediaKind { kAudio, kVideo, kScreenSharing };

// ParseMediaKind reads "audio", "video" or "screenSharing" (case counts); any other
// text fails with "unknown kind: <text>".
base::Result<MediaKind> ParseMediaKind(std::string_view text);
std::string_view MediaKindName(MediaKind kind);

// The dump format. The configuration keeps it as the text the operator wrote, so
// a wrong value can be reported as written; these are the accepted texts.
enum class DumpMode { kPcap, kTdump };
inline constexpr std::array<std::string_view, 2> kDumpModes = {"pcap", "tdump"};
std::optional<DumpMode> ParseDumpMode(std::string_view text);
std::string_view DumpModeName(DumpMode mode);

// Where dumps are written.
enum class WriteMode { kFile, kS3 };
inline constexpr std::array<std::string_view, 2> kWriteModes = {"file", "s3"};
std::optional<WriteMode> ParseWriteMode(std::string_view text);
std::string_view WriteModeName(WriteMode mode);

}  // namespace tdump
