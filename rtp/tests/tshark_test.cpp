// Our RTCP as an outside decoder reads it: the packets are written into a
// pcap file (Ethernet, IPv4, UDP) and Wireshark's dissector decodes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/testing/run_command.h"
#include "rtp/bytes.h"
#include "rtp/rtcp.h"

namespace rtp::rtcp {
namespace {

// tshark is told below to decode UDP on this port as RTCP, so the frames and the command must use
// the same number.
constexpr uint16_t kPort = 5005;
const char* kTshark = "/usr/bin/tshark";

// Writes the least significant byte first. A pcap reader learns the byte order from the magic
// number, which comes out here as d4 c3 b2 a1.
void Put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Ones' complement sum of 16-bit words with the carries folded back in. One fold may carry again,
// 0x2ffff giving 0x10001 and then 0x0002, hence the loop. The checksum field must be zero while
// this runs.
uint16_t IpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += bytes::Load16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One frame per datagram, microsecond timestamps.
std::string Pcap(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::string f;
  Put32le(f, 0xA1B2C3D4);
  // The length is explicit because the bytes include zeros, at which a plain C string would end.
  f.append("\x02\x00\x04\x00", 4);
  Put32le(f, 0);
  Put32le(f, 0);
  Put32le(f, 65535);
  Put32le(f, 1);  // Ethernet
  uint32_t sec = 1700000000;
  for (const auto& d : datagrams) {
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP precede the data. The vector starts zeroed, so
    // fields not set below stay 0, among them the UDP checksum, where 0 means that none was
    // computed.
    std::vector<uint8_t> frame(14 + 20 + 8 + d.size());
    uint8_t* e = frame.data();
    const uint8_t mac[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    std::copy(mac, mac + 12, e);
    e[12] = 0x08;
    e[13] = 0x00;
    uint8_t* ip = e + 14;
    ip[0] = 0x45;
    bytes::Store16(ip + 2, static_cast<uint16_t>(20 + 8 + d.size()));
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t lo[4] = {127, 0, 0, 1};
    std::copy(lo, lo + 4, ip + 12);
    std::copy(lo, lo + 4, ip + 16);
    // Has to come after the other header fields, since it covers them.
    bytes::Store16(ip + 10, IpChecksum(ip, 20));
    uint8_t* udp = ip + 20;
    bytes::Store16(udp, 40000);
    bytes::Store16(udp + 2, kPort);
    bytes::Store16(udp + 4, static_cast<uint16_t>(8 + d.size()));
    std::copy(d.begin(), d.end(), udp + 8);
    // Seconds, microseconds, captured length and original length. The two lengths match because
    // the frame is stored whole.
    Put32le(f, sec++);
    Put32le(f, 0);
    Put32le(f, static_cast<uint32_t>(frame.size()));
    Put32le(f, static_cast<uint32_t>(frame.size()));
    f.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  }
  return f;
}

using base::testing::RunCommand;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A failed marshal yields an empty datagram, which keeps the later frames in step with their
// expected lines.
std::vector<uint8_t> Bytes(const std::vector<Packet>& compound) {
  auto b = Marshal(compound);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? *b : std::vector<uint8_t>{};
}

TEST(RtcpWire, TsharkDecodesWhatWeWrite) {
  ASSERT_EQ(access(kTshark, X_OK), 0) << "tshark is missing; scripts/bootstrap installs it";

  uint8_t fb = 3;
  // The arrivals start at 10 units of 64 ms, hence the expected reference time 10. Packets 102 and
  // 103 are lost, so numbers 100 to 104 make five statuses.
  std::vector<TwccArrival> arrivals = {{100, 64000 * 10 + 1000}, {101, 64000 * 10 + 2000}, {104, 64000 * 10 + 90000}};
  auto twcc = BuildTransportLayerCC(0xAAAA0001, 0xBBBB0002, fb, arrivals);
  ASSERT_EQ(twcc.size(), 1u);

  // The REMB rate is expected as 187500 x 2^3 = 1500000, and the NACK mask 0x0005 adds packets 101
  // and 103 to 100.
  const std::vector<std::vector<Packet>> frames = {
      {ReceiverReport{0x01020304, {{0x11223344, 25, -3, 0x0001000a, 32, 0x55667788, 0x00018000}}, {}}},
      {SenderReport{0x0a0b0c0d, 0xe800112233445566, 123456, 300, 180000, {}, {}},
       SourceDescription{{{0x0a0b0c0d, {{kSdesCNAME, "abcdEFGHijklMNOP"}}}}}},
      {TransportLayerNack{0x01020304, 0x11223344, {{100, 0x0005}}}},
      {PictureLossIndication{0x01020304, 0x11223344}},
      {ReceiverEstimatedMaximumBitrate{0x01020304, 1500000, {0x11223344}}},
      {twcc[0]},
  };
  std::vector<std::vector<uint8_t>> datagrams;
  for (const auto& f : frames) datagrams.push_back(Bytes(f));
  const std::string path = ::testing::TempDir() + "/rtp_rtcp_wire_" + std::to_string(getpid()) + ".pcap";
  {
    // The inner scope closes the stream, so the file is complete before tshark reads it.
    std::ofstream out(path, std::ios::binary);
    out << Pcap(datagrams);
  }
  const std::string base = std::string(kTshark) + " -n -r " + path + " -d udp.port==" + std::to_string(kPort) + ",rtcp";

  // Nothing is flagged as malformed or as a length mismatch.
  const std::string verbose = RunCommand(base + " -V 2>&1");
  // With no output at all the searches below would find nothing and pass.
  ASSERT_FALSE(verbose.empty());
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Wrong length"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("transportcc_bad"), std::string::npos) << verbose;

  const char* fields[] = {"rtcp.pt",
                          "rtcp.senderssrc",
                          "rtcp.mediassrc",
                          "rtcp.ssrc.identifier",
                          "rtcp.ssrc.fraction",
                          "rtcp.ssrc.cum_nr",
                          "rtcp.ssrc.ext_high",
                          "rtcp.ssrc.jitter",
                          "rtcp.ssrc.dlsr",
                          "rtcp.timestamp.rtp",
                          "rtcp.sender.packetcount",
                          "rtcp.sender.octetcount",
                          "rtcp.sdes.text",
                          "rtcp.rtpfb.nack_pid",
                          "rtcp.rtpfb.nack_blp",
                          "rtcp.psfb.remb.fci.br_exp",
                          "rtcp.psfb.remb.fci.br_mantissa",
                          "rtcp.psfb.remb.fci.ssrc",
                          "rtcp.rtpfb.transportcc.baseseq",
                          "rtcp.rtpfb.transportcc.statuscount",
                          "rtcp.rtpfb.transportcc.reftime",
                          "rtcp.rtpfb.transportcc.pktcount"};
  // The order of the -e options sets the column order in the expected lines. Columns are split by
  // @, and repeated values in one frame are joined by commas, such as 200,202 for the sender
  // report with its SDES.
  std::string cmd = base + " -T fields -E separator=@ -E occurrence=a -E aggregator=,";
  for (const char* f : fields) cmd += std::string(" -e ") + f;
  const auto lines = Lines(RunCommand(cmd + " 2>/dev/null"));
  ASSERT_EQ(lines.size(), frames.size()) << RunCommand(cmd + " 2>&1");
  // SSRCs print in hex, the NACK's packet id as the list of packets it asks for.
  const char* want[] = {
      "201@0x01020304@@0x11223344@25@-3@65546@32@98304@@@@@@@@@@@@@",
      "200,202@0x0a0b0c0d@@0x0a0b0c0d@@@@@@123456@300@180000@abcdEFGHijklMNOP@@@@@@@@@",
      "205@0x01020304@0x11223344@@@@@@@@@@@100,101,103@0x0005@@@@@@@",
      "206@0x01020304@0x11223344@@@@@@@@@@@@@@@@@@@",
      "206@0x01020304@0x00000000@@@@@@@@@@@@@3@187500@0x11223344@@@@",
      "205@0xaaaa0001@0xbbbb0002@@@@@@@@@@@@@@@@100@5@10@3",
  };
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "frame " << i + 1;
  // After a failure the capture stays on disk, where it can be opened and examined.
  if (!HasFailure()) unlink(path.c_str());
}

}  // namespace
}  // namespace rtp::rtcp
