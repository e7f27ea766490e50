// The sent-packet history of send-side bandwidth estimation: one per
// connection, written for every packet sent. With a thousand connections each
// history is cold by the time its connection sends again, so the cost of a
// record is the cache lines it touches.
//
//   bench_feedback [--benchmark_filter=...] [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "interceptor/internal/cc/feedback_adapter.h"

namespace {

using cc::internal::Acknowledgment;
using cc::internal::FeedbackHistory;
using cc::internal::kFeedbackHistorySize;

// Each connection sends video under transport-wide numbers and, every fourth
// packet, audio under its SSRC, as a subscriber's connection does.
struct Connection {
  FeedbackHistory history{kFeedbackHistorySize};
  uint16_t transportSeq = 0;
  uint16_t audioSeq = 0;
  uint32_t n = 0;
  char rest[512] = {};  // the rest of the connection, between histories on the heap
};

void Record(Connection& c) {
  Acknowledgment a;
  if (++c.n % 4 == 0) {
    a.SSRC = a.ActualSSRC = 0x1234;
    a.SequenceNumber = c.audioSeq++;
    c.history.add({a.SSRC, a.SequenceNumber}, a);
    return;
  }
  a.ActualSSRC = 0x5678;
  a.SequenceNumber = c.transportSeq++;
  c.history.add({0, a.SequenceNumber}, a);
}

void BM_RecordRoundRobin(benchmark::State& state) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (int64_t i = 0; i < state.range(0); ++i) conns.push_back(std::make_unique<Connection>());
  // Full histories, as after the first second of a call.
  for (auto& c : conns) {
    for (size_t i = 0; i < 2 * kFeedbackHistorySize; ++i) Record(*c);
  }
  size_t next = 0;
  for (auto _ : state) {
    Record(*conns[next]);
    if (++next == conns.size()) next = 0;
  }
  benchmark::DoNotOptimize(conns.front()->history.len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRoundRobin)->Arg(1)->Arg(1000)->Arg(4000);

// Feedback reads what was recorded: the last hundred packets of one connection.
void BM_LookupRecent(benchmark::State& state) {
  Connection c;
  for (size_t i = 0; i < 2 * kFeedbackHistorySize; ++i) Record(c);
  const uint16_t last = c.transportSeq;
  for (auto _ : state) {
    for (uint16_t i = 1; i <= 100; ++i) benchmark::DoNotOptimize(c.history.get({0, static_cast<uint16_t>(last - i)}));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LookupRecent);

}  // namespace

BENCHMARK_MAIN();
