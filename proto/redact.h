#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace protoutil {

// One-line text form of a message for log lines. Unlike the library's own
// printers it never writes a secret or a bulky blob: every field named
// "credential" (TURN and ICE-server passwords, at any depth) is replaced by a
// mask, and session descriptions and ICE candidates are shown by length only.
// Every log line that prints a request or a response goes through this.
std::string RedactedText(const google::protobuf::Message& message);

// The mask written in place of a credential.
inline constexpr const char* kRedactedMask = "<redacted>";

}  // namespace protoutil
