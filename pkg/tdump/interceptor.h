#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "interceptor/interceptor.h"
#include "logger/logger.h"
#include "pkg/tdump/dumper.h"
#include "configs/dump_kinds.h"
#include "pkg/tdump/sink.h"
#include "tools/pkg/s3/s3.h"

namespace tdump {

// RTP header extension element (two-byte form) that carries, in a received
// packet the SFU forwards, the reference to its record in the publisher's dump:
// a serialised ReferencedPayload.
inline constexpr uint8_t kRefPayloadExtensionID = 42;

// Parses a UUID: the 36-character hyphenated text, the same in braces, with a
// "urn:uuid:" prefix (any case), or 32 bare hex digits.
base::Result<SessionUUID> ParseUUID(std::string_view text);
// The canonical lower-case hyphenated text.
std::string UUIDString(const SessionUUID& id);

// The object name of a session's dump: objectPath and
// "<serverID>_<session uuid>.<pcap|tdump>" joined by "/" and cleaned.
std::string MakeObjectName(std::string_view object_path, std::string_view server_id, const SessionUUID& session,
                           DumpMode mode);

class Interceptor;

// Options run on a new interceptor in order; the first error aborts its build.
using InterceptorOption = std::function<base::Error(Interceptor&)>;
// Hands the new interceptor to the session.
InterceptorOption WithSetInterceptorCallback(std::function<void(std::shared_ptr<Interceptor>)> callback);
// Records exactly these kinds.
InterceptorOption WithDumpKinds(std::vector<MediaKind> kinds);

// InterceptorFactory makes the dump interceptor of one participant session.
class InterceptorFactory final : public interceptor::Factory {
 public:
  // Never fails: when no dump can be made, the session runs without one and
  // the reason is logged.
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view id,
                                                                         base::Scheduler& scheduler) override;

  // Where local dumps go; "dumps" relative to the working directory unless a
  // test moves it.
  void set_dumps_root(std::string root) { dumps_root_ = std::move(root); }

 private:
  friend base::Result<std::shared_ptr<InterceptorFactory>> NewInterceptorFactory(
      const logger::Logger&, std::string_view, std::string, std::string, std::string, std::shared_ptr<s3::Client>,
      WriteMode, DumpMode, std::vector<InterceptorOption>);
  InterceptorFactory() = default;
  base::Result<std::shared_ptr<Interceptor>> makeInterceptor(base::Scheduler& scheduler);
  base::Result<std::unique_ptr<StreamWriter>> makeStreamWriter();

  logger::Logger log_;
  SessionUUID sessionID_{};
  std::string serverID_;
  std::string bucketName_;
  std::string objectPath_;
  WriteMode writeMode_ = WriteMode::kFile;
  DumpMode dumpMode_ = DumpMode::kTdump;
  std::shared_ptr<s3::Client> s3_;
  std::vector<InterceptorOption> opts_;
  std::string dumps_root_{"dumps"};
};

base::Result<std::shared_ptr<InterceptorFactory>> NewInterceptorFactory(
    const logger::Logger& log, std::string_view session_id, std::string server_id, std::string bucket_name,
    std::string object_path, std::shared_ptr<s3::Client> s3, WriteMode write_mode, DumpMode dump_mode,
    std::vector<InterceptorOption> opts);

// Interceptor records every RTP and RTCP packet of one participant's peer
// connection. It is the stage nearest the wire: received packets are seen as
// they came in, sent ones as they go out. A received non-audio packet that is
// recorded gets element 42 with the reference to its record, so that the
// sessions it is forwarded to store only the reference; the sending session
// takes the element off again before the packet goes out.
//
// Lock order: mu_ guards only the SSRC sets and is never held while calling the
// dumper.
class Interceptor final : public interceptor::NoOp, public std::enable_shared_from_this<Interceptor> {
 public:
  Interceptor(const logger::Logger& log, std::unique_ptr<Dumper> dumper, const SessionUUID& session_id,
              const base::Clock& clock);

  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override;
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override;
  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  base::Error Close() override;

  void AddAudioSSRCs(std::span<const uint32_t> ssrcs);
  void AddVideoSSRCs(std::span<const uint32_t> ssrcs);
  void AddScreenSharingSSRCs(std::span<const uint32_t> ssrcs);

  void SetDumpKinds(std::span<const MediaKind> kinds);
  const SessionUUID& session_id() const { return sessionID_; }

  // The taps, as the returned readers and writers call them.
  base::Result<size_t> ReadRTP(interceptor::RTPReader& inner, std::span<uint8_t> buf, interceptor::Attributes& a);
  base::Result<size_t> WriteRTP(interceptor::RTPWriter& inner, rtp::Header& header, std::span<const uint8_t> payload,
                                interceptor::Attributes& a);
  base::Result<size_t> ReadRTCP(interceptor::RTCPReader& inner, std::span<uint8_t> buf, interceptor::Attributes& a);
  base::Result<size_t> WriteRTCP(interceptor::RTCPWriter& inner, interceptor::RTCPPackets packets,
                                 interceptor::Attributes& a);

 private:
  // One warning line per second and kind at most: the taps run per packet.
  class Warning {
   public:
    explicit Warning(const char* format) : format_(format) {}
    void Log(const Interceptor& owner, const base::Error& err);

   private:
    const char* format_;
    std::atomic<int64_t> last_ns_{INT64_MIN};
  };

  dump::MediaKind getKindBySSRC(uint32_t ssrc) const;
  bool isRecorded(dump::MediaKind kind) const { return dumpKinds_[static_cast<size_t>(kind) & 3]; }
  void addSSRCs(std::unordered_set<uint32_t>& set, std::span<const uint32_t> ssrcs);
  void dumpRTCP(interceptor::RTCPPackets packets, dump::Direction direction, Warning& store_warning);
  // Writes the header with the reference into buf and returns the new length, or
  // leaves buf as it was and returns n.
  size_t setRefPayloadExtension(std::span<uint8_t> buf, size_t n, rtp::Header& h, std::span<const uint8_t> copy,
                                size_t header_len, uint64_t packet_id);
  // Takes a client's element 42 off a received packet: only this stage writes it.
  size_t dropForeignReference(std::span<uint8_t> buf, size_t n, rtp::Header& h, size_t header_len);

  logger::Logger log_;
  std::unique_ptr<Dumper> dumper_;
  SessionUUID sessionID_;
  const base::Clock& clock_;
  std::array<bool, 4> dumpKinds_{false, true, true, true};  // by dump::MediaKind
  std::atomic<bool> closed_{false};

  mutable std::shared_mutex mu_;
  std::unordered_set<uint32_t> audioSSRCs_;
  std::unordered_set<uint32_t> videoSSRCs_;
  std::unordered_set<uint32_t> screenSharingSSRCs_;

  Warning remote_store_{"failed to dump packet from remote stream: {}"};
  Warning local_store_{"failed to dump packet from local stream: {}"};
  Warning bad_ref_{"failed to unmarshal ref payload from extension: {}"};
  Warning set_ref_{"failed to set ref payload extension: {}"};
  Warning marshal_header_{"failed to marshal header: {}"};
  Warning marshal_rtcp_{"failed to marshal rtcp packet: {}"};
  Warning remote_rtcp_store_{"failed to dump packet from remote rtcp stream: {}"};
  Warning local_rtcp_store_{"failed to dump packet from local rtcp stream: {}"};
};

}  // namespace tdump
