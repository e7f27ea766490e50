#pragma once

// The interceptor chain of one participant session's peer connection: which
// stages it has, in which order and with which settings, and the holder
// through which the rest of the session reaches the stages that the chain
// creates.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "configs/config.h"
#include "configs/speeds.h"
#include "interceptor/interceptor.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/stats/stats_interceptor.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "webrtc/pc/media_engine.h"

namespace lumowebrtc {

// Interceptors holds the stages of one session's chain that other parts of the
// session talk to. Each slot is empty until the peer connection (and with it
// the chain) has been created; readers skip their action on an empty slot.
// Every slot has its own lock, held only for the copy of its one value; no
// operation takes two of them.
class Interceptors {
 public:
  void SetNackGenerator(std::shared_ptr<nack::GeneratorInterceptor> generator);
  std::shared_ptr<nack::GeneratorInterceptor> GetNackGenerator() const;
  void SetNackResponder(std::shared_ptr<nack::ResponderInterceptor> responder);
  std::shared_ptr<nack::ResponderInterceptor> GetNackResponder() const;
  void SetStatsGetter(std::shared_ptr<stats::Getter> getter);
  std::shared_ptr<stats::Getter> GetStatsGetter() const;
  void SetBandwidthEstimator(std::shared_ptr<cc::BandwidthEstimator> estimator);
  std::shared_ptr<cc::BandwidthEstimator> GetBandwidthEstimator() const;
  void SetDumper(std::shared_ptr<interceptor::Interceptor> dumper);
  std::shared_ptr<interceptor::Interceptor> GetDumper() const;

 private:
  mutable std::shared_mutex nackGeneratorMutex_;
  std::shared_ptr<nack::GeneratorInterceptor> nackGenerator_;
  mutable std::shared_mutex nackResponderMutex_;
  std::shared_ptr<nack::ResponderInterceptor> nackResponder_;
  mutable std::shared_mutex statsGetterMutex_;
  std::shared_ptr<stats::Getter> statsGetter_;
  mutable std::shared_mutex bandwidthEstimatorMutex_;
  std::shared_ptr<cc::BandwidthEstimator> bandwidthEstimator_;
  mutable std::shared_mutex dumperMutex_;
  std::shared_ptr<interceptor::Interceptor> dumper_;
};

std::shared_ptr<Interceptors> NewInterceptors();

// Builds the traffic-dump factory of a session. It is handed the holder's
// dump setter, which the factory calls with the dump stage it creates; a
// failure (a bad media kind, a refused session ID) leaves the session without
// dumps.
using SetDumperFunc = std::function<void(std::shared_ptr<interceptor::Interceptor>)>;
using DumperFactoryBuilder = std::function<base::Result<std::shared_ptr<interceptor::Factory>>(SetDumperFunc)>;

// What the chain takes from its session.
struct InterceptorsParams {
  std::shared_ptr<const configs::Config> config;
  logger::Logger log;
  std::shared_ptr<const configs::LumoSpeedsFromClient> speeds;
  // Retransmissions on the streams' RTX SSRCs (else as plain copies).
  bool isUseRTX = true;
  // Both written by the estimator without blocking, read by the session's
  // bitrate reaction; the estimator gets neither while SVC forwarding is off,
  // as that reaction does not run then.
  std::shared_ptr<cc::BitrateUpdateQueue> bitrateChanged;
  std::shared_ptr<gcc::AcksQueue> acksUpdates;
  std::shared_ptr<Interceptors> interceptors;
  // Used only while dumps are enabled; none means no dump stage.
  DumperFactoryBuilder dumper;
};

// ConfigureInterceptors fills a session's fresh registry and registers the
// feedback and header extensions the stages need on its media engine. Order,
// nearest the wire first: dump (optional), statistics, congestion control,
// transport-wide sequence numbers, NACK responder, NACK generator, receiver
// reports, sender reports, transport-wide feedback to the client (optional).
// A media-engine error is returned as it is.
base::Error ConfigureInterceptors(const InterceptorsParams& params, webrtc::MediaEngine& engine,
                                  interceptor::Registry& registry, const lumotools::CodecMap& codecs);

// The estimator's first estimate: 1.3 times the good screen-share and the good
// camera-while-sharing rates together, in 32-bit float arithmetic.
int64_t MaxInitialBitrate(const configs::LumoSpeedsFromClient& speeds);
// The estimator's upper clamp.
int64_t MaxOutgoingFromLumoBitrate(const configs::LumoSpeedsFromClient& speeds);

// The RTX payload type for each media payload type of the offer (0 where the
// codec has no RTX partner), built once so that the per-packet lookup is an
// array read. A payload type the offer lacks is warned about, at most once
// per payload type and session.
class RtxPayloadTypes {
 public:
  RtxPayloadTypes(const lumotools::CodecMap& codecs, logger::Logger log);
  uint8_t Get(uint8_t payloadType) { return Lookup(*table_, *this, payloadType); }
  // The lookup as the NACK responder takes it, called for each packet of each
  // subscriber: it reads its table without going through this object.
  static nack::RTXPayloadTypeGetter Getter(std::shared_ptr<RtxPayloadTypes> types);
  // Whether both read one table (they do when their codecs agree).
  bool SharesTableWith(const RtxPayloadTypes& other) const { return table_ == other.table_; }

 private:
  // No RTX partner is 0. Payload types on the wire have 7 bits, so 255 is
  // free to mark a payload type the offer lacks.
  static constexpr uint8_t kUnknown = 255;
  // Sessions whose offers map payload types alike, most of them, share one
  // table: the line a lookup reads is then the same for every subscriber and
  // stays in cache, where a table of each session's own would be a miss per
  // packet. The tables are immutable; one goes with its last session.
  struct Table {
    std::array<uint8_t, 256> rtx;
  };
  static std::shared_ptr<const Table> Shared(const Table& table);
  // The answer from table; a payload type it lacks is warned about by self.
  static uint8_t Lookup(const Table& table, RtxPayloadTypes& self, uint8_t payloadType) {
    const uint8_t rtx = table.rtx[payloadType];
    return rtx != kUnknown ? rtx : self.Unknown(payloadType);
  }
  uint8_t Unknown(uint8_t payloadType);

  std::shared_ptr<const Table> table_;
  std::array<std::atomic<bool>, 256> warned_{};
  const logger::Logger log_;
};

}  // namespace lumowebrtc
