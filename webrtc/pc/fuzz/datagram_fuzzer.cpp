// What a peer sends once SRTP let it through: RTP and RTCP datagrams into an
// answered connection, through the demux, the routing by SSRC, mid and rid,
// the RTX unwrap, the chain and the RTCP dispatch. The routing must never
// read outside a datagram, crash or grow without bound.
//
// An input is a sequence of datagrams, each after a two-byte big-endian
// length (the last one takes what is left). Every input gets a fresh
// connection that answered the fixture's routed offer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "webrtc/pc/fuzz/fixture.h"
#include "webrtc/pc/peer_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* fixture = new webrtc::fuzz::Fixture();  // lives as long as the process
  auto pc = fixture->NewConnection();
  webrtc::fuzz::Fixture::AnswerRoutedOffer(*pc);
  webrtc::fuzz::Fixture::ReceiveDatagrams(*pc, {data, size});
  webrtc::fuzz::Fixture::Close(*pc);
  return 0;
}
