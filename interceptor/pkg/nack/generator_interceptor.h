#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "interceptor/factory.h"
#include "interceptor/interceptor.h"
#include "interceptor/logging.h"
#include "interceptor/pkg/nack/receive_log.h"
#include "interceptor/stage_timers.h"

namespace nack {

class GeneratorInterceptor;

// Options run on a new generator in order; the first error aborts its creation.
using GeneratorOption = std::function<base::Error(GeneratorInterceptor&)>;

GeneratorOption GeneratorSize(uint16_t size);
GeneratorOption GeneratorSkipLastN(uint16_t skip_last_n);
GeneratorOption GeneratorMaxNacksPerPacket(uint16_t max_nacks_per_packet);
GeneratorOption GeneratorInterval(base::Duration interval);
// Hands the new instance to the caller at this point of the option list.
GeneratorOption SetGeneratorInterceptorCallback(std::function<void(std::shared_ptr<GeneratorInterceptor>)> cb);

// Whether a stream negotiated generic NACK ("nack" without parameter).
bool streamSupportNack(const interceptor::StreamInfo& info);

using GeneratorInterceptorFactory = interceptor::OptionFactory<GeneratorInterceptor>;

std::shared_ptr<GeneratorInterceptorFactory> NewGeneratorInterceptor(std::vector<GeneratorOption> opts = {});

// GeneratorInterceptor asks the remote sender to resend lost packets: it keeps a
// receive log per incoming stream that negotiated NACK and, every interval
// from the first such stream on, writes one generic NACK per stream listing
// what is still missing.
//
// A received packet takes no lock: its reader holds its log, and the logs
// are written and read on the connection's loop only (arrivals, repairs,
// passes). A switch or a repair from another thread is posted there. mu_ is
// a leaf: it guards the maps for binds, unbinds, switches and each pass's
// collection, never a packet.
class GeneratorInterceptor final : public interceptor::NoOp,
                                   public std::enable_shared_from_this<GeneratorInterceptor> {
 public:
  explicit GeneratorInterceptor(base::Scheduler& scheduler);

  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override;
  void UnbindRemoteStream(const interceptor::StreamInfo& info) override;
  base::Error Close() override;

  // Marks a packet restored from the retransmission stream as received. On
  // the loop (where repairs arrive) it takes no lock; from another thread the
  // mark is posted to the loop.
  base::Error AddRTXPacket(uint32_t ssrc, uint16_t seq);
  // Switches NACKs for one incoming stream off (forgetting its log) or on.
  // Any thread: the switch itself runs on the loop, at once when called there.
  base::Error ChangeIsEnabled(uint32_t ssrc, bool enabled);

  // Checks the settings once the options ran.
  base::Error Init();

 private:
  friend GeneratorOption GeneratorSize(uint16_t);
  friend GeneratorOption GeneratorSkipLastN(uint16_t);
  friend GeneratorOption GeneratorMaxNacksPerPacket(uint16_t);
  friend GeneratorOption GeneratorInterval(base::Duration);

  struct Loop {
    std::shared_ptr<interceptor::RTCPWriter> writer;
    uint32_t sender_ssrc = 0;
    std::vector<uint16_t> missing;
    std::vector<uint16_t> filtered;
  };
  void Pass(Loop& loop);
  void StartPasses(Loop& loop);
  // Runs f on the loop: now when called there, else posted.
  template <typename F>
  void OnLoop(F f);
  std::shared_ptr<ReceiveLog> FindLog(uint32_t ssrc);

  base::Scheduler& scheduler_;
  uint16_t size_ = 512;
  uint16_t skip_last_n_ = 0;
  uint16_t max_nacks_per_packet_ = 0;
  base::Duration interval_ = std::chrono::milliseconds(100);
  interceptor::LeveledLogger log_{"nack_generator"};

  std::mutex mu_;  // guards the four below; held while a pass collects, not while it writes
  std::unordered_map<uint32_t, std::shared_ptr<ReceiveLog>> receive_logs_;
  std::unordered_map<uint32_t, std::unordered_map<uint16_t, uint16_t>> nack_count_logs_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Passes run from the first stream with NACK on, for every writer.
  bool ticking_ = false;
  // The logs again, loop only, so that a repair finds its log without mu_.
  // Binds and unbinds made elsewhere reach it through posts.
  std::unordered_map<uint32_t, std::shared_ptr<ReceiveLog>> loop_logs_;
  // Last, so that its passes end before the members they use go.
  interceptor::StageTimers timers_{scheduler_};
};

}  // namespace nack
