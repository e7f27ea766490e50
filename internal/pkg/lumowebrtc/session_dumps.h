#pragma once

// A participant session's traffic dump: the dump stage of its chain built
// from the configuration, the SSRCs it records by media kind, and its close
// at the session's end.
//
// Usage by the session:
//   params.dumper = SessionDumperBuilder({config, log, dumpsPath, sessionID, s3});
//   ConfigureInterceptors(params, engine, registry, codecs);   // stage first
//   ... after each negotiation: AddDumpSSRCs(*interceptors, ssrcs);
//   ... at the session's end: CloseSessionDump(*interceptors);

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "logger/logger.h"
#include "tools/pkg/s3/s3.h"

namespace lumowebrtc {

// The directory part of an event's dump names: the event ID, "/", and the
// event's start time on the local clock as 2024-05-01T13-45-07.
std::string DumpsPath(std::string_view eventID, std::chrono::system_clock::time_point start);

struct SessionDumpParams {
  // The dumps section and the node ID (serviceNodeID) are read.
  std::shared_ptr<const configs::Config> config;
  logger::Logger log;
  // The event's dump directory, DumpsPath(eventID, start). Anything but one
  // safe path segment (the event ID, which comes from the platform) and the
  // time leaves the session without a dump ("create factory: ..." is logged
  // by the chain).
  std::string dumpsPath;
  // The session's UUID; a session whose ID is not one runs without a dump.
  std::string sessionID;
  // Object storage, for write mode "s3".
  std::shared_ptr<s3::Client> s3;
  // Where local dumps go; "dumps" under the working directory unless a test
  // moves it.
  std::string dumpsRoot = "dumps";
};

// The builder of the session's dump stage for InterceptorsParams::dumper: the
// kinds of `dumps.kinds` ("parse media kind" on a bad one), the dump and write
// modes and the bucket of `dumps`, the file or object under dumpsPath. The stage is handed to the holder when the
// peer connection builds its chain.
DumperFactoryBuilder SessionDumperBuilder(SessionDumpParams params);

// The SSRCs of one negotiation by media kind, each with its RTX SSRC where
// there is one: for a transceiver that sends, its encodings; for one that
// receives, its remote track's.
struct DumpSSRCs {
  std::vector<uint32_t> audio;
  std::vector<uint32_t> video;
  std::vector<uint32_t> screenSharing;
};
// Adds them to the sets of the session's dump stage; nothing without one.
// Packets of SSRCs never announced are not recorded.
void AddDumpSSRCs(const Interceptors& interceptors, const DumpSSRCs& ssrcs);

// Ends the session's dump: the dumper drains and closes its file or object.
// The chain's Close (the peer connection's) does the same; whichever comes
// first does it, the other does nothing.
void CloseSessionDump(const Interceptors& interceptors);

}  // namespace lumowebrtc
