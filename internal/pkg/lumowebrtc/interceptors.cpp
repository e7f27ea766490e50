/*
 * Turns a session's settings into a registry of interceptor factories and registers on the media
 * engine the feedback types and header extensions those stages depend on. The factories build
 * their stages only when a peer connection is made; callbacks given to them here then put the
 * estimator, the NACK stages, the statistics getter and the dump stage into the session's holder.
 * The holder's accessors copy shared pointers under a lock per slot. The RTX payload type table,
 * shared between sessions with equal mappings, serves the NACK responder's lookup for each packet.
 */
#include "internal/pkg/lumowebrtc/interceptors.h"

#include <mutex>
#include <utility>
#include <vector>

#include "interceptor/pkg/cc/interceptor.h"
#include "interceptor/pkg/gcc/pacer.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"

namespace lumowebrtc {

namespace {

// The slot's reference to the old value is dropped while the lock is still held, so the destructor
// of a replaced stage must not come back to the same slot.
template <typename T>
void Store(std::shared_mutex& mu, std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
  std::unique_lock lock(mu);
  slot = std::move(value);
}

// Returns a copy made under the shared lock. The caller's copy keeps the stage alive even if the
// slot is replaced right afterwards, and several readers can copy at the same time.
template <typename T>
std::shared_ptr<T> Load(std::shared_mutex& mu, const std::shared_ptr<T>& slot) {
  std::shared_lock lock(mu);
  return slot;
}

}  // namespace

void Interceptors::SetNackGenerator(std::shared_ptr<nack::GeneratorInterceptor> generator) {
  Store(nackGeneratorMutex_, nackGenerator_, std::move(generator));
}
std::shared_ptr<nack::GeneratorInterceptor> Interceptors::GetNackGenerator() const {
  return Load(nackGeneratorMutex_, nackGenerator_);
}
void Interceptors::SetNackResponder(std::shared_ptr<nack::ResponderInterceptor> responder) {
  Store(nackResponderMutex_, nackResponder_, std::move(responder));
}
std::shared_ptr<nack::ResponderInterceptor> Interceptors::GetNackResponder() const {
  return Load(nackResponderMutex_, nackResponder_);
}
void Interceptors::SetStatsGetter(std::shared_ptr<stats::Getter> getter) {
  Store(statsGetterMutex_, statsGetter_, std::move(getter));
}
std::shared_ptr<stats::Getter> Interceptors::GetStatsGetter() const { return Load(statsGetterMutex_, statsGetter_); }
void Interceptors::SetBandwidthEstimator(std::shared_ptr<cc::BandwidthEstimator> estimator) {
  Store(bandwidthEstimatorMutex_, bandwidthEstimator_, std::move(estimator));
}
std::shared_ptr<cc::BandwidthEstimator> Interceptors::GetBandwidthEstimator() const {
  return Load(bandwidthEstimatorMutex_, bandwidthEstimator_);
}
void Interceptors::SetDumper(std::shared_ptr<interceptor::Interceptor> dumper) {
  Store(dumperMutex_, dumper_, std::move(dumper));
}
std::shared_ptr<interceptor::Interceptor> Interceptors::GetDumper() const { return Load(dumperMutex_, dumper_); }

std::shared_ptr<Interceptors> NewInterceptors() { return std::make_shared<Interceptors>(); }

int64_t MaxInitialBitrate(const configs::LumoSpeedsFromClient& speeds) {
  // The good-quality queries carry the rate in no_simulcast in both modes.
  const int64_t sum = speeds.MaxContent().noSimulcast + speeds.MaxLiveContent().noSimulcast;
  // A sum of 1,000,000 gives 1,300,000. A float holds whole numbers exactly only up to 2^24, so a
  // larger sum may be rounded before it is multiplied, and the cast back cuts off any fraction.
  const float initial = static_cast<float>(sum) * 1.3f;
  return static_cast<int64_t>(initial);
}

int64_t MaxOutgoingFromLumoBitrate(const configs::LumoSpeedsFromClient& speeds) {
  return static_cast<int64_t>(speeds.MaxOutSpeed());
}

RtxPayloadTypes::RtxPayloadTypes(const lumotools::CodecMap& codecs, logger::Logger log) : log_(std::move(log)) {
  Table table;
  // Every entry starts as unknown and the offer's codecs overwrite theirs, which keeps "no RTX
  // partner" (0) apart from "not offered" (255). With only 96 paired to 97, and 111 without a
  // partner, rtx[96] is 97, rtx[111] is 0 and the others stay 255.
  table.rtx.fill(kUnknown);
  for (const auto& [pt, codec] : codecs) {
    // An RTX payload type beyond 7 bits could not be sent: as good as none.
    table.rtx[pt] = codec.Rtx && codec.Rtx->payload_type < 128 ? codec.Rtx->payload_type : 0;
  }
  table_ = Shared(table);
}

// Finds a table by its contents: all 256 entries are compared with each table still in use, and a
// copy of the argument is published only if none matches.
std::shared_ptr<const RtxPayloadTypes::Table> RtxPayloadTypes::Shared(const Table& table) {
  // Taken once per session set-up. Tables of ended sessions are dropped on
  // the way, so the list holds at most one entry per table in use.
  static std::mutex mu;
  // Weak entries, so that the list itself keeps no table alive; the sessions and their lookup
  // functions do.
  static std::vector<std::weak_ptr<const Table>> tables;
  std::lock_guard lock(mu);
  std::shared_ptr<const Table> found;
  // One pass both erases expired entries and looks for a match. The strong reference moved into
  // found keeps the match from expiring before it is returned.
  std::erase_if(tables, [&](const std::weak_ptr<const Table>& weak) {
    auto live = weak.lock();
    if (!live) return true;
    if (!found && live->rtx == table.rtx) found = std::move(live);
    return false;
  });
  if (found) return found;
  // Still under the lock, so two sessions starting together with the same new mapping cannot both
  // add a table for it.
  auto made = std::make_shared<const Table>(table);
  tables.push_back(made);
  return made;
}

// Answers 0, the same as for a codec without an RTX partner, so the 255 marker does not reach the
// caller of Lookup. The exchange lets exactly one thread see false for a payload type; relaxed
// order is enough, as the flag guards no other data.
uint8_t RtxPayloadTypes::Unknown(uint8_t payloadType) {
  // Runs for every packet sent: warn once per unknown payload type, not per packet.
  if (!warned_[payloadType].exchange(true, std::memory_order_relaxed)) {
    log_.Warnf("failed to find codec: payloadType={}", payloadType);
  }
  return 0;
}

nack::RTXPayloadTypeGetter RtxPayloadTypes::Getter(std::shared_ptr<RtxPayloadTypes> types) {
  // Owns the object as well as the table: the usual path needs just the table, but an unknown
  // payload type still goes to the object's warning flags and logger.
  return [table = types->table_, types](uint8_t pt) { return Lookup(*table, *types, pt); };
}

namespace {

// Reports no error to its caller, since a session without its dump stage is still a working
// session.
void configureDumper(const InterceptorsParams& p, interceptor::Registry& registry) {
  auto holder = p.interceptors;
  auto factory = p.dumper([holder](std::shared_ptr<interceptor::Interceptor> dumper) {
    holder->SetDumper(std::move(dumper));
  });
  if (!factory.ok()) {
    p.log.Warnf("failed to configure dumper interceptor: {}", factory.error().message());
    return;
  }
  registry.Add(*factory);
}

void configureStats(const InterceptorsParams& p, interceptor::Registry& registry) {
  auto factory = stats::NewInterceptor();
  auto holder = p.interceptors;
  // Set before the factory joins the registry, so that no connection can be built from it without
  // the holder receiving the getter.
  factory->OnNewPeerConnection(
      [holder](const std::string&, std::shared_ptr<stats::Getter> getter) { holder->SetStatsGetter(std::move(getter)); });
  registry.Add(factory);
}

base::Error configureCC(const InterceptorsParams& p, webrtc::MediaEngine& engine, interceptor::Registry& registry) {
  const int64_t initial = MaxInitialBitrate(*p.speeds);
  const int64_t maximum = MaxOutgoingFromLumoBitrate(*p.speeds);
  // Only the bitrate reaction reads the two queues, and it runs only while SVC
  // forwarding is on. Without a reader they would fill within seconds and drop
  // every later update and list for the rest of the session.
  const bool read = p.config->svc.enabled;
  auto acks = read ? p.acksUpdates : nullptr;
  // The builder captures two plain numbers and not the speeds, so an estimator created later
  // starts from the rates as they were at this call.
  auto factory = cc::NewInterceptor([initial, maximum, acks](base::Scheduler& scheduler)
                                        -> base::Result<std::shared_ptr<cc::BandwidthEstimator>> {
    // A pass-through pacer: media is never held back for a pacing budget.
    auto bwe = gcc::NewSendSideBWE(scheduler, {gcc::SendSideBWEInitialBitrate(initial),
                                               gcc::SendSideBWEMaxBitrate(maximum),
                                               gcc::SendSideBWEPacer(gcc::NewNoOpPacer()),
                                               gcc::SendSideBWEAcksListener(acks)});
    if (!bwe.ok()) return bwe.error();
    return std::shared_ptr<cc::BandwidthEstimator>(*bwe);
  });
  auto holder = p.interceptors;
  auto updates = read ? p.bitrateChanged : nullptr;
  factory->OnNewPeerConnection([holder, updates](std::string_view, std::shared_ptr<cc::BandwidthEstimator> estimator) {
    holder->SetBandwidthEstimator(estimator);
    estimator->SetTargetBitrateChangedChan(updates);
  });
  registry.Add(factory);
  // Offered only where the SFU sends, unless feedback to the client is on.
  if (auto err = engine.RegisterHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo,
                                                {sdp::Direction::kSendOnly});
      err) {
    return err;
  }
  // Further from the wire than the estimator's stage, so an outgoing packet already carries its
  // transport-wide number when the estimator's stage sees it.
  registry.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
  return {};
}

// Sets up both directions of loss repair: the responder resends what the client reports missing,
// and the generator asks the client for what did not arrive here.
base::Error configureNACK(const InterceptorsParams& p, webrtc::MediaEngine& engine, interceptor::Registry& registry,
                          const lumotools::CodecMap& codecs) {
  // The feedback types come before the stages, so an error here returns with neither NACK stage in
  // the registry.
  if (auto err = engine.RegisterFeedback({"nack", ""}, webrtc::MediaKind::kVideo); err) return err;
  if (auto err = engine.RegisterFeedback({"nack", "pli"}, webrtc::MediaKind::kVideo); err) return err;

  const auto& lumo = p.config->lumo;
  const auto& rtcp = p.config->rtcp;
  auto holder = p.interceptors;
  // One object for the session, kept alive by the getter handed to the responder; its warning
  // flags are therefore the session's own, even where the table is shared.
  auto rtxTypes = std::make_shared<RtxPayloadTypes>(codecs, p.log);
  registry.Add(nack::NewResponderInterceptor({
      nack::ResponderSize(lumo.videoBufferSize),
      nack::ResponderDelayBetweenLastSend(lumo.nackDelayBetweenResend),
      nack::ResponderMaxDelayLastSend(lumo.nackMaxDelayResend),
      nack::SetResponderInterceptorCallback(
          [holder](std::shared_ptr<nack::ResponderInterceptor> r) { holder->SetNackResponder(std::move(r)); }),
      nack::RtxPayloadTypeGetter(RtxPayloadTypes::Getter(rtxTypes)),
      nack::ResponderSetIsRTXEnabled(p.isUseRTX),
  }));
  registry.Add(nack::NewGeneratorInterceptor({
      nack::GeneratorInterval(rtcp.regulativeNackInterval),
      nack::GeneratorMaxNacksPerPacket(rtcp.maxNackPerPacket),
      nack::GeneratorSize(rtcp.nackGeneratorSize),
      nack::GeneratorSkipLastN(rtcp.nackGeneratorSkipLastN),
      nack::SetGeneratorInterceptorCallback(
          [holder](std::shared_ptr<nack::GeneratorInterceptor> g) { holder->SetNackGenerator(std::move(g)); }),
  }));
  return {};
}

void configureReports(const InterceptorsParams& p, interceptor::Registry& registry) {
  registry.Add(report::NewReceiverInterceptor({report::ReceiverInterval(p.config->rtcp.receiverReportInterval)}));
  registry.Add(report::NewSenderInterceptor({report::SenderInterval(p.config->rtcp.senderReportInterval)}));
}

// The reverse of configureCC: here the SFU reports at each twccInterval how the client's packets
// arrived, from which the client can estimate its own uplink.
base::Error configureTWCCSender(const InterceptorsParams& p, webrtc::MediaEngine& engine,
                                interceptor::Registry& registry) {
  if (auto err = engine.RegisterFeedback({"transport-cc", ""}, webrtc::MediaKind::kVideo); err) return err;
  // No direction list: the extension is now negotiated on the client's video too.
  if (auto err = engine.RegisterHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo); err) {
    return err;
  }
  registry.Add(twcc::NewSenderInterceptor({twcc::SendInterval(p.config->rtcp.twccInterval)}));
  return {};
}

}  // namespace

// The order of the calls is the order of the stages, so moving one changes the chain. The first
// error ends the work and leaves registry and engine partly filled; both are then to be dropped,
// as Lumo::start does by returning.
base::Error ConfigureInterceptors(const InterceptorsParams& params, webrtc::MediaEngine& engine,
                                  interceptor::Registry& registry, const lumotools::CodecMap& codecs) {
  // The builder is tested too, because calling an empty std::function throws.
  if (params.config->dumps.enabled && params.dumper) configureDumper(params, registry);
  configureStats(params, registry);
  if (auto err = configureCC(params, engine, registry); err) return err;
  if (auto err = configureNACK(params, engine, registry, codecs); err) return err;
  configureReports(params, registry);
  // Simulcast layers come without SSRCs in the offer, so these extensions are what tells their
  // packets apart.
  if (auto err = engine.RegisterSimulcastExtensions(); err) return err;
  if (params.config->svc.twccReportsFromSfuToClientEnabled) {
    if (auto err = configureTWCCSender(params, engine, registry); err) return err;
  }
  return {};
}

}  // namespace lumowebrtc
