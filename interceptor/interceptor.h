#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interceptor/attributes.h"
#include "interceptor/rtcp_packets.h"
#include "interceptor/stream_info.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/rtp_packet.h"

// How the WebRTC stack drives a chain, per peer connection:
//   1. Build the connection's Registry with the connection's loop as scheduler;
//      a Build error fails the connection.
//   2. BindRTCPWriter once with the writer that encrypts and sends; all RTCP the
//      connection sends goes through what it returns.
//   3. BindRemoteStream per incoming SSRC and BindRTCPReader for the RTCP read
//      path; each received packet or compound is read through the returned
//      reader once. A read error concerns that packet only: the stack drops it,
//      counts it and goes on reading.
//   4. BindLocalStream when a sender starts; every packet of the stream is
//      written through the returned writer. Unbind* when streams stop.
//   5. Close once when the connection closes: no stage sends after it returns.
//
// Threads: a chain belongs to its connection's loop, the scheduler it was built
// with. Packet writes, RTCP reads and writes, binds and unbinds, and the stages'
// timers all run there (or, on a scheduler without a thread of its own such as a
// ManualClock, on one thread at a time, serialised by the caller). Stages keep
// their per-packet state without locks on that ground. A writer on another
// thread posts to the loop first, as the stack's senders do; a media write that
// still arrives off the loop is refused and counted (Chain::off_loop_writes).
// What a stage offers to other threads (statistics, controls) says so where it
// is declared.
namespace interceptor {

// The four packet paths. Each stage wraps the path below it in one object made
// at bind time, so a packet costs one virtual call per stage and no allocation.

class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  // Writes one packet; stages may change the header in place (it is the caller's).
  virtual base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                                     Attributes& attributes) = 0;
};

class RTPReader {
 public:
  virtual ~RTPReader() = default;
  // Fills buf with one packet and returns its size.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  // Writes one compound packet.
  virtual base::Result<size_t> Write(RTCPPackets packets, Attributes& attributes) = 0;
};

class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  // Fills buf with one compound packet and returns its size.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

// Function adapters. The callable is stored by value in the adapter (no
// std::function), so calling through one is a single indirect call.
template <typename F>
class RTPWriterFunc final : public RTPWriter {
 public:
  explicit RTPWriterFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Write(rtp::Header& h, std::span<const uint8_t> p, Attributes& a) override { return f_(h, p, a); }

 private:
  F f_;
};
template <typename F>
class RTPReaderFunc final : public RTPReader {
 public:
  explicit RTPReaderFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return f_(b, a); }

 private:
  F f_;
};
template <typename F>
class RTCPWriterFunc final : public RTCPWriter {
 public:
  explicit RTCPWriterFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Write(RTCPPackets p, Attributes& a) override { return f_(p, a); }

 private:
  F f_;
};
template <typename F>
class RTCPReaderFunc final : public RTCPReader {
 public:
  explicit RTCPReaderFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return f_(b, a); }

 private:
  F f_;
};

template <typename F>
std::shared_ptr<RTPWriter> MakeRTPWriter(F f) {
  return std::make_shared<RTPWriterFunc<F>>(std::move(f));
}
template <typename F>
std::shared_ptr<RTPReader> MakeRTPReader(F f) {
  return std::make_shared<RTPReaderFunc<F>>(std::move(f));
}
template <typename F>
std::shared_ptr<RTCPWriter> MakeRTCPWriter(F f) {
  return std::make_shared<RTCPWriterFunc<F>>(std::move(f));
}
template <typename F>
std::shared_ptr<RTCPReader> MakeRTCPReader(F f) {
  return std::make_shared<RTCPReaderFunc<F>>(std::move(f));
}

// Interceptor is one stage between the WebRTC stack and the wire of a peer
// connection. "Below" means closer to the wire. A Bind operation returns its
// argument when the stage does not take part in that path.
//
// Hooks and the readers/writers they return are called on the chain's loop (see
// the top of this file); a stage guards only what it shares with other threads.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) = 0;
  virtual std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) = 0;
  virtual std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) = 0;
  virtual std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) = 0;
  virtual base::Error Close() = 0;
  virtual void UnbindLocalStream(const StreamInfo& info) = 0;
  virtual void UnbindRemoteStream(const StreamInfo& info) = 0;
};

// NoOp passes everything through; stages derive from it and override what they
// take part in.
class NoOp : public Interceptor {
 public:
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&, std::shared_ptr<RTPWriter> writer) override {
    return writer;
  }
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override { return reader; }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override { return writer; }
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&, std::shared_ptr<RTPReader> reader) override {
    return reader;
  }
  base::Error Close() override { return {}; }
  void UnbindLocalStream(const StreamInfo&) override {}
  void UnbindRemoteStream(const StreamInfo&) override {}
};

// Factory makes one stage for one peer connection. The scheduler is the
// connection's loop (or a ManualClock in tests): every timer of the stage runs
// on it and every time it reads comes from its clock.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual base::Result<std::shared_ptr<Interceptor>> NewInterceptor(std::string_view id,
                                                                    base::Scheduler& scheduler) = 0;
};

// "write off the connection's loop": a media write into a chain from a thread
// that is not its loop's.
const base::Error& ErrWriteOffLoop();

// Chain runs several stages as one. Binding folds in order: the first stage
// wraps the stack's own writer or reader, the next wraps what the first returned,
// and so on; so the first stage sits nearest the wire. Close closes every stage,
// also after a failure, and joins the errors.
//
// Built with its loop (as Registry::Build does), the writer that BindLocalStream
// returns refuses a write made off that loop with ErrWriteOffLoop and counts it:
// the stages' lock-free state would otherwise race with the loop.
class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors, const base::Scheduler* loop = nullptr)
      : interceptors_(std::move(interceptors)), loop_(loop) {}

  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) override;
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override;
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) override;
  base::Error Close() override;
  void UnbindLocalStream(const StreamInfo& info) override;
  void UnbindRemoteStream(const StreamInfo& info) override;

  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return interceptors_; }
  // Media writes refused because they came off the loop; safe from any thread.
  uint64_t off_loop_writes() const { return off_loop_writes_->load(std::memory_order_relaxed); }

 private:
  const std::vector<std::shared_ptr<Interceptor>> interceptors_;
  const base::Scheduler* const loop_;
  // Shared with the writers, which may outlive the chain.
  const std::shared_ptr<std::atomic<uint64_t>> off_loop_writes_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Registry is the ordered list of factories of one peer connection's chain. It is
// filled before it is handed to the stack and not changed afterwards.
class Registry {
 public:
  void Add(std::shared_ptr<Factory> factory) { factories_.push_back(std::move(factory)); }
  // A NoOp when empty; otherwise a Chain over one new stage per factory, in
  // order. The first factory error is returned as it is, and no later factory is
  // asked.
  base::Result<std::shared_ptr<Interceptor>> Build(std::string_view id, base::Scheduler& scheduler) const;

  size_t size() const { return factories_.size(); }

 private:
  std::vector<std::shared_ptr<Factory>> factories_;
};

// MultiError joins several errors: its text is theirs joined by line feeds, and
// it matches every member and whatever each member wraps.
class MultiError {
 public:
  explicit MultiError(std::vector<base::Error> errors);
  std::string Text() const;
  bool Is(const base::Error& target) const;
  const std::vector<base::Error>& errors() const { return errors_; }
  // As a plain error: the joined text, matching every member as Is does.
  base::Error ToError() const;

 private:
  std::vector<base::Error> errors_;
};

// The joined error of the non-empty errors; empty when there are none.
base::Error FlattenErrs(const std::vector<base::Error>& errors);

}  // namespace interceptor
