/*
 * Taps the RTP and RTCP traffic of one session, hands a copy of each packet to a dumper and passes
 * the traffic on. The factory turns its settings into a sink, then a dumper, then an interceptor,
 * and falls back to a no-op stage when any of these steps fails. The bound readers and writers
 * call back into the interceptor, which looks up the media kind by SSRC and records only the
 * enabled kinds. A received packet may leave with a reference to its record, which the sending
 * side of another session can store instead of the payload. Recording errors are logged at a
 * limited rate and do not stop the traffic.
 */
#include "pkg/tdump/interceptor.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "pkg/tdump/pcap_dumper.h"
#include "pkg/tdump/s3_streamer.h"
#include "pkg/tdump/sink.h"
#include "pkg/tdump/tdumper.h"

namespace tdump {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so callers must test
// the sign before shifting the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the header as it is on the wire: fixed part, CSRCs and the
// whole extension block. n was already checked by the header parser.
size_t WireHeaderLength(std::span<const uint8_t> packet) {
  // The low four bits of the first byte count the 4-byte CSRCs, and bit 0x10 announces an
  // extension whose length field counts 4-byte words after its own 4 bytes. For a first byte of
  // 0x92 with an extension length of 3, the result is 12 + 8 = 20, then 20 + 4 + 12 = 36.
  size_t len = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0 && packet.size() >= len + 4) {
    len += 4 + 4 * ((static_cast<size_t>(packet[len + 2]) << 8) | packet[len + 3]);
  }
  // Keeps the result usable as an offset: a length field that claims more than was received yields
  // an empty payload instead of a position past the end.
  return std::min(len, packet.size());
}

}  // namespace

// Strips the optional prefix and braces first, then reduces either accepted form to 32 characters
// in hex, so that one loop can decode both. The digits themselves are checked only in that last
// loop.
base::Result<SessionUUID> ParseUUID(std::string_view text) {
  std::string_view s = text;
  if (s.size() >= 9) {
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "urn:uuid:") s.remove_prefix(9);
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: when one of the four positions lacks its dash and when a dash stands
      // anywhere else. Passing all 36 characters therefore leaves exactly 32 in hex, which the
      // decoding loop relies on.
      if (dash != (s[i] == '-')) return base::Errorf("invalid UUID format");
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    // Reports the length of the caller's text, counted before the prefix was removed.
    return base::Errorf("invalid UUID length: {}", text.size());
  }
  SessionUUID id{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Errorf("invalid UUID format");
    // The first digit of each pair is the high half: "a7" gives 10 << 4 | 7 = 0xa7.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string UUIDString(const SessionUUID& id) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping that ParseUUID
    // accepts again.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

std::string MakeObjectName(std::string_view object_path, std::string_view server_id, const SessionUUID& session,
                           DumpMode mode) {
  std::string file = fmt::format("{}_{}.{}", server_id, UUIDString(session), DumpModeName(mode));
  return CleanPath(std::string(object_path) + "/" + file);
}

InterceptorOption WithSetInterceptorCallback(std::function<void(std::shared_ptr<Interceptor>)> callback) {
  return [callback = std::move(callback)](Interceptor& i) -> base::Error {
    // shared_from_this needs an interceptor that a shared_ptr already owns, so options may run
    // only after make_shared has returned, as makeInterceptor does, and not from the constructor.
    callback(i.shared_from_this());
    return {};
  };
}

InterceptorOption WithDumpKinds(std::vector<MediaKind> kinds) {
  return [kinds = std::move(kinds)](Interceptor& i) -> base::Error {
    i.SetDumpKinds(kinds);
    return {};
  };
}

// Checks what can be checked before a session starts, so a bad session ID or missing S3 settings
// fail here, while sink and dumper errors only show up later in NewInterceptor. The S3 client and
// bucket may be left empty for the other write modes.
base::Result<std::shared_ptr<InterceptorFactory>> NewInterceptorFactory(
    const logger::Logger& log, std::string_view session_id, std::string server_id, std::string bucket_name,
    std::string object_path, std::shared_ptr<s3::Client> s3, WriteMode write_mode, DumpMode dump_mode,
    std::vector<InterceptorOption> opts) {
  auto id = ParseUUID(session_id);
  if (!id.ok()) return base::Error::Wrap("parse session id as uuid", id.error());
  if (write_mode == WriteMode::kS3) {
    if (!s3) return base::Error::New("nil s3 client");
    if (bucket_name.empty()) return base::Error::New("empty bucketName");
  }
  // The constructor is private and this function is a friend, so the object is made with new;
  // make_shared could not reach the constructor.
  auto f = std::shared_ptr<InterceptorFactory>(new InterceptorFactory());
  f->log_ = log;
  f->sessionID_ = *id;
  f->serverID_ = std::move(server_id);
  f->bucketName_ = std::move(bucket_name);
  f->objectPath_ = std::move(object_path);
  f->s3_ = std::move(s3);
  f->writeMode_ = write_mode;
  f->dumpMode_ = dump_mode;
  f->opts_ = std::move(opts);
  return f;
}

base::Result<std::unique_ptr<StreamWriter>> InterceptorFactory::makeStreamWriter() {
  // The path comes from the event ID: every part of it must be a plain name,
  // so that neither a file nor an object lands outside the dumps.
  std::string_view path = objectPath_;
  // Walks the path one segment at a time: "a/b" checks "a", then "b". An empty path has nothing to
  // check, and a trailing slash ends the loop without an extra empty segment.
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!IsSafePathSegment(seg)) return base::Errorf("unsafe dump path segment \"{}\" in \"{}\"", seg, objectPath_);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!IsSafePathSegment(serverID_)) return base::Errorf("unsafe server id \"{}\"", serverID_);
  // Built only after the path and server ID have passed the checks, because cleaning the joined
  // path could hide a segment that should have been refused.
  std::string object = MakeObjectName(objectPath_, serverID_, sessionID_, dumpMode_);
  switch (writeMode_) {
    case WriteMode::kS3:
      return std::unique_ptr<StreamWriter>(S3Streamer::NewS3Streamer(log_, bucketName_, object, s3_));
    case WriteMode::kFile: {
      auto w = BufferedFileWriter::Open(object, dumps_root_);
      if (!w.ok()) return w.error();
      return std::unique_ptr<StreamWriter>(std::move(*w));
    }
  }
  // Reached only when the mode holds a value outside the cases above.
  return base::Errorf("unknown write mode: {}", static_cast<int>(writeMode_));
}

// Ownership moves along the chain: the sink goes into the dumper and the dumper into the
// interceptor, so from then on closing the interceptor is what closes the dumper.
base::Result<std::shared_ptr<Interceptor>> InterceptorFactory::makeInterceptor(base::Scheduler& scheduler) {
  auto sink = makeStreamWriter();
  if (!sink.ok()) return base::Error::Wrap("make stream writer", sink.error());
  std::unique_ptr<Dumper> dumper;
  if (dumpMode_ == DumpMode::kPcap) {
    auto d = PcapDumper::NewPcapDumper(std::move(*sink), scheduler.clock());  // closes the sink when it fails
    if (!d.ok()) return base::Error::Wrap("make dumper", d.error());
    dumper = std::move(*d);
  } else {
    dumper = TDumper::NewTDumper(log_, std::move(*sink), scheduler.clock());
  }
  auto i = std::make_shared<Interceptor>(log_, std::move(dumper), sessionID_, scheduler.clock());
  // An earlier option may already have handed the interceptor out when a later one fails. Closing
  // it turns its taps into plain pass-through for whoever still holds it.
  for (const auto& opt : opts_) {
    if (auto err = opt(*i)) {
      (void)i->Close();
      return base::Error::Wrap("apply option", err);
    }
  }
  return i;
}

base::Result<std::shared_ptr<interceptor::Interceptor>> InterceptorFactory::NewInterceptor(std::string_view,
                                                                                           base::Scheduler& scheduler) {
  auto i = makeInterceptor(scheduler);
  if (!i.ok()) {
    log_.Warnf("failed to create dumper interceptor, return NoOp: {}", i.error().message());
    return std::shared_ptr<interceptor::Interceptor>(std::make_shared<interceptor::NoOp>());
  }
  return std::shared_ptr<interceptor::Interceptor>(std::move(*i));
}

Interceptor::Interceptor(const logger::Logger& log, std::unique_ptr<Dumper> dumper, const SessionUUID& session_id,
                         const base::Clock& clock)
    : log_(log.Named("DumperInterceptor")), dumper_(std::move(dumper)), sessionID_(session_id), clock_(clock) {}

// Each warning keeps its own time of last output, so a flood of one sort does not silence the
// others. Lines held back are dropped without being counted.
void Interceptor::Warning::Log(const Interceptor& owner, const base::Error& err) {
  // A tap that raced the close: the packet simply goes on unrecorded.
  if (err.Is(ErrDumperClosed())) return;
  int64_t now = owner.clock_.Now().time_since_epoch().count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  // The INT64_MIN test must come first: it marks a warning not yet logged, and subtracting it from
  // a positive time would overflow. With last at 5,000,000,000, a call at 5,999,999,999 stays
  // silent and one at 6,000,000,000 goes on.
  if (last != INT64_MIN && now - last < int64_t{1'000'000'000}) return;
  // When several threads get this far with the same old time, the exchange lets one of them log
  // and the others return.
  if (!last_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  owner.log_.Warnf(fmt::runtime(format_), err.message());
}

// Replaces the whole selection instead of adding to it; an empty list turns recording off for all
// kinds. The index is the same protobuf value that isRecorded looks up.
void Interceptor::SetDumpKinds(std::span<const MediaKind> kinds) {
  dumpKinds_.fill(false);
  for (MediaKind k : kinds) dumpKinds_[static_cast<size_t>(ToProtoKind(k))] = true;
}

void Interceptor::addSSRCs(std::unordered_set<uint32_t>& set, std::span<const uint32_t> ssrcs) {
  // Exclusive, because inserting may rehash the set while taps on other threads look up SSRCs
  // under the shared lock. Adding an SSRC twice has no effect.
  std::unique_lock lock(mu_);
  set.insert(ssrcs.begin(), ssrcs.end());
}
void Interceptor::AddAudioSSRCs(std::span<const uint32_t> ssrcs) { addSSRCs(audioSSRCs_, ssrcs); }
void Interceptor::AddVideoSSRCs(std::span<const uint32_t> ssrcs) { addSSRCs(videoSSRCs_, ssrcs); }
void Interceptor::AddScreenSharingSSRCs(std::span<const uint32_t> ssrcs) { addSSRCs(screenSharingSSRCs_, ssrcs); }

dump::MediaKind Interceptor::getKindBySSRC(uint32_t ssrc) const {
  std::shared_lock lock(mu_);
  // The order decides when an SSRC is in more than one set: audio wins over video, and video over
  // screen sharing. An SSRC not yet added is unknown, so the same stream can change kind once its
  // SSRC is registered.
  if (audioSSRCs_.contains(ssrc)) return dump::MEDIA_KIND_AUDIO;
  if (videoSSRCs_.contains(ssrc)) return dump::MEDIA_KIND_VIDEO;
  if (screenSharingSSRCs_.contains(ssrc)) return dump::MEDIA_KIND_SCREEN_SHARING;
  return dump::MEDIA_KIND_UNKNOWN;
}

std::shared_ptr<interceptor::RTPReader> Interceptor::BindRemoteStream(const interceptor::StreamInfo&,
                                                                      std::shared_ptr<interceptor::RTPReader> reader) {
  // The lambda holds the interceptor by shared_ptr, so it and its dumper outlive the session's own
  // handle for as long as the reader is in use. The other Bind methods do the same.
  return interceptor::MakeRTPReader([self = shared_from_this(), reader](std::span<uint8_t> b, interceptor::Attributes& a) {
    return self->ReadRTP(*reader, b, a);
  });
}

std::shared_ptr<interceptor::RTPWriter> Interceptor::BindLocalStream(const interceptor::StreamInfo&,
                                                                     std::shared_ptr<interceptor::RTPWriter> writer) {
  return interceptor::MakeRTPWriter(
      [self = shared_from_this(), writer](rtp::Header& h, std::span<const uint8_t> p, interceptor::Attributes& a) {
        return self->WriteRTP(*writer, h, p, a);
      });
}

std::shared_ptr<interceptor::RTCPReader> Interceptor::BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) {
  return interceptor::MakeRTCPReader([self = shared_from_this(), reader](std::span<uint8_t> b, interceptor::Attributes& a) {
    return self->ReadRTCP(*reader, b, a);
  });
}

std::shared_ptr<interceptor::RTCPWriter> Interceptor::BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) {
  return interceptor::MakeRTCPWriter(
      [self = shared_from_this(), writer](interceptor::RTCPPackets p, interceptor::Attributes& a) {
        return self->WriteRTCP(*writer, p, a);
      });
}

// Used by ReadRTP and setRefPayloadExtension on the paths that end without a new reference.
// WriteRTP in another session would otherwise take an element sent by the client for a reference
// to a stored packet.
size_t Interceptor::dropForeignReference(std::span<uint8_t> buf, size_t n, rtp::Header& h, size_t header_len) {
  if (!h.extension || !h.GetExtension(kRefPayloadExtensionID)) return n;
  (void)h.DelExtension(kRefPayloadExtensionID);
  size_t new_len = h.MarshalSize();
  // The header only shrinks, so it never reaches the payload it is moved over.
  if (new_len > header_len || !h.MarshalTo(buf.first(new_len)).ok()) return n;
  // Source and destination can overlap, hence memmove. With a header going from 28 to 20 bytes in
  // a packet of 1028, the 1000 payload bytes move 8 bytes forward and 1020 is returned.
  std::memmove(buf.data() + new_len, buf.data() + header_len, n - header_len);
  return new_len + (n - header_len);
}

// Here h is the header cached in the attributes, so header and buffer must change together or not
// at all. copy must hold the packet as received, since it is the source both for the payload and
// for undoing a failed write.
size_t Interceptor::setRefPayloadExtension(std::span<uint8_t> buf, size_t n, rtp::Header& h,
                                           std::span<const uint8_t> copy, size_t header_len, uint64_t packet_id) {
  dump::ReferencedPayload ref;
  ref.set_originalsessionid(sessionID_.data(), sessionID_.size());
  ref.set_originalpacketid(packet_id);
  // The 16-byte session ID leaves 16 bytes for the packet ID and the field overhead; a larger
  // message is refused instead of being cut.
  std::array<uint8_t, 32> data{};
  size_t data_len = ref.ByteSizeLong();
  if (data_len > data.size() || !ref.SerializeToArray(data.data(), static_cast<int>(data_len))) {
    set_ref_.Log(*this, base::Error::New("marshal payload"));
    return dropForeignReference(buf, n, h, header_len);
  }
  // Blocks of other profiles are not expected from participants and are left
  // as they are.
  if (h.extension && h.extension_count() > 0 && !rtp::IsOneByteProfile(h.extension_profile) &&
      !rtp::IsTwoByteProfile(h.extension_profile)) {
    set_ref_.Log(*this, base::Error::Wrap("set extension", base::Error::New("extension profile not supported")));
    return n;
  }
  // Taken before the first change, so that the failure exits below can put the cached header back
  // in step with the bytes in the buffer.
  const rtp::Header saved = h;
  h.extension = true;
  h.extension_profile = rtp::kTwoByteProfile;  // one-byte elements are written in the two-byte form from now on
  if (auto err = h.SetExtension(kRefPayloadExtensionID, std::span(data).first(data_len))) {
    h = saved;
    set_ref_.Log(*this, base::Error::Wrap("set extension", err));
    return dropForeignReference(buf, n, h, header_len);
  }
  const size_t payload_len = n - header_len;
  const size_t new_header_len = h.MarshalSize();
  // The reader's buffer must hold the grown packet; otherwise it goes on as it
  // came in (the cached header too), and only the record exists.
  if (new_header_len + payload_len > buf.size()) {
    h = saved;
    marshal_header_.Log(*this, base::Errorf("packet of {} bytes does not fit the read buffer of {}",
                                            new_header_len + payload_len, buf.size()));
    return dropForeignReference(buf, n, h, header_len);
  }
  auto m = h.MarshalTo(buf.first(new_header_len));
  if (!m.ok()) {
    h = saved;
    // A failed marshal may have written part of the header already, so the received bytes are put
    // back before the element is looked for again.
    std::memcpy(buf.data(), copy.data(), n);
    marshal_header_.Log(*this, m.error());
    return dropForeignReference(buf, n, h, header_len);
  }
  // The payload must come from the copy: the longer header has just overwritten its start in the
  // buffer. If the header grew from 12 to 40 bytes, up to 28 payload bytes are gone there.
  std::memcpy(buf.data() + new_header_len, copy.data() + header_len, payload_len);
  return new_header_len + payload_len;
}

// Reads first, then records, then edits the buffer, so the record holds the packet as it arrived.
// The returned length can differ from what the inner reader gave, as the reference may be added or
// a foreign one removed.
base::Result<size_t> Interceptor::ReadRTP(interceptor::RTPReader& inner, std::span<uint8_t> buf,
                                          interceptor::Attributes& a) {
  auto n = inner.Read(buf, a);
  if (!n.ok()) return n;
  auto parsed = a.GetRTPHeader(buf.first(*n));
  if (!parsed.ok()) return parsed.error();
  rtp::Header& h = **parsed;
  // Measured on the received bytes while they are still untouched; everything below splits header
  // from payload at this offset.
  const size_t header_len = WireHeaderLength(buf.first(*n));
  const dump::MediaKind kind = getKindBySSRC(h.ssrc);
  // Once closed nothing is recorded, so no reference is written either.
  if (!isRecorded(kind) || closed_.load(std::memory_order_acquire)) return dropForeignReference(buf, *n, h, header_len);

  // Kept apart from the buffer because the header is later rewritten in place over the start of
  // the payload.
  Bytes copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  std::span<const uint8_t> payload = std::span<const uint8_t>(copy).subspan(header_len);
  Bytes header_bytes(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(header_len));
  uint64_t id = 0;
  // With the padding bit set, the last byte counts the padding including itself. If it equals the
  // payload size, say 200 in a payload of 200 bytes, there is no media, and storing the count is
  // enough. Such a packet gets no ID and so no reference.
  if (h.padding && !payload.empty() && payload.back() == payload.size()) {
    if (auto err = dumper_->DumpPaddingOnlyPacket(
            PaddingOnlyPacket{std::move(header_bytes), payload.back(), kind, dump::DIRECTION_OUTBOUND})) {
      remote_store_.Log(*this, err);
      return dropForeignReference(buf, *n, h, header_len);
    }
  } else {
    auto stored = dumper_->DumpPlainPacket(
        PlainPacket{std::move(header_bytes), Bytes(payload.begin(), payload.end()), kind, dump::DIRECTION_OUTBOUND});
    if (!stored.ok()) {
      remote_store_.Log(*this, stored.error());
      return dropForeignReference(buf, *n, h, header_len);
    }
    // Stays 0 with a PcapDumper, which has no record IDs, so received packets get no reference in
    // that mode.
    id = *stored;
  }
  // Audio is never forwarded between participants; ID 0 is no reference.
  if (kind == dump::MEDIA_KIND_AUDIO || id == 0) return dropForeignReference(buf, *n, h, header_len);
  return setRefPayloadExtension(buf, *n, h, copy, header_len, id);
}

// Records before sending, so the dump also holds packets whose write fails afterwards. Errors from
// the dumper are only logged, and the packet is still sent.
base::Result<size_t> Interceptor::WriteRTP(interceptor::RTPWriter& inner, rtp::Header& h,
                                           std::span<const uint8_t> payload, interceptor::Attributes& a) {
  const dump::MediaKind kind = getKindBySSRC(h.ssrc);
  if (!isRecorded(kind) || closed_.load(std::memory_order_acquire)) return inner.Write(h, payload, a);

  dump::ReferencedPayload ref;
  bool have_ref = false;
  if (h.extension) {
    if (auto ext = h.GetExtension(kRefPayloadExtensionID)) {
      // The element is removed whether or not it parses, and before the header is marshalled, so
      // the stored header matches the one passed to the inner writer.
      have_ref = ref.ParseFromArray(ext->data(), static_cast<int>(ext->size()));
      if (!have_ref) bad_ref_.Log(*this, base::Error::New("cannot parse ReferencedPayload"));
      (void)h.DelExtension(kRefPayloadExtensionID);
    }
  }
  Bytes header_bytes(h.MarshalSize());
  auto m = h.MarshalTo(header_bytes);
  if (!m.ok()) return base::Error::Wrap("marshal rtp header", m.error());
  header_bytes.resize(*m);

  // A reference needs a non-zero packet ID and at least the 16 session ID bytes copied below;
  // otherwise the packet is stored in full.
  const bool counts = have_ref && ref.originalpacketid() != 0 && ref.originalsessionid().size() >= 16;
  base::Error err;
  if (counts && dumper_->IsSupportForwardedPackets()) {
    // Only the header and the reference are stored, as the payload is already in the dump of the
    // session that received the packet.
    ForwardedPacket fp{std::move(header_bytes), kind, {}, ref.originalpacketid()};
    std::memcpy(fp.OriginalSessionID.data(), ref.originalsessionid().data(), 16);
    err = dumper_->DumpForwardedPacket(std::move(fp));
  } else {
    // The returned ID is not needed: only received packets are referenced by others.
    auto stored = dumper_->DumpPlainPacket(
        PlainPacket{std::move(header_bytes), Bytes(payload.begin(), payload.end()), kind, dump::DIRECTION_INBOUND});
    if (!stored.ok()) err = stored.error();
  }
  if (err) local_store_.Log(*this, err);
  return inner.Write(h, payload, a);
}

// Marshals each packet of a batch and stores it as its own record. One that fails is skipped with
// a warning and the rest are still recorded; the buffer is reused between them.
void Interceptor::dumpRTCP(interceptor::RTCPPackets packets, dump::Direction direction, Warning& store_warning) {
  if (closed_.load(std::memory_order_acquire)) return;
  Bytes bytes;
  for (const auto& p : packets) {
    bytes.resize(rtp::rtcp::MarshalSize(p));
    auto m = rtp::rtcp::MarshalTo(p, bytes);
    if (!m.ok()) {
      marshal_rtcp_.Log(*this, m.error());
      continue;
    }
    if (auto err = dumper_->DumpRTCPPacket(direction, std::span(bytes).first(*m))) store_warning.Log(*this, err);
  }
}

base::Result<size_t> Interceptor::ReadRTCP(interceptor::RTCPReader& inner, std::span<uint8_t> buf,
                                           interceptor::Attributes& a) {
  auto n = inner.Read(buf, a);
  if (!n.ok()) return n;
  auto packets = a.GetRTCPPackets(buf.first(*n));
  if (!packets.ok()) return packets.error();
  // Received traffic is outbound and sent traffic inbound, since the direction is named from the
  // participant's side.
  dumpRTCP(*packets, dump::DIRECTION_OUTBOUND, remote_rtcp_store_);
  return n;
}

base::Result<size_t> Interceptor::WriteRTCP(interceptor::RTCPWriter& inner, interceptor::RTCPPackets packets,
                                            interceptor::Attributes& a) {
  dumpRTCP(packets, dump::DIRECTION_INBOUND, local_rtcp_store_);
  return inner.Write(packets, a);
}

base::Error Interceptor::Close() {
  // Only the first caller closes the dumper. The flag is set before that, so new packets stop
  // being recorded; a tap already past its check may still reach the closed dumper, and
  // Warning::Log ignores that error.
  if (closed_.exchange(true)) return {};
  if (auto err = dumper_->Close()) log_.Warnf("failed to close dumper: {}", err.message());
  return {};
}

}  // namespace tdump
