// Our pcap dumps as an outside analyser reads them: tshark with IP and UDP
// checksum validation on and heuristic RTP/RTCP detection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/testing/real_peer.h"
#include "pkg/base/testing/run_command.h"
#include "pkg/tdump/pcap_dumper.h"
#include "pkg/tdump/sink.h"

namespace tdump {
namespace {

namespace fs = std::filesystem;
const char* kTshark = "/usr/bin/tshark";

using base::testing::RunCommand;

// Splits output into lines and lines into columns. Empty columns in the middle are kept, but an
// empty last one is lost, because getline finds nothing after the final separator: "a||" gives "a"
// and "".
std::vector<std::vector<std::string>> Rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    std::string c;
    while (std::getline(l, c, '|')) cols.push_back(c);
    rows.push_back(cols);
  }
  return rows;
}

// Builds a 12-byte RTP header: version 2 in the first byte, with 0x20 added for the padding bit,
// and the sequence number in network byte order. A packet with padding must set the flag, or a
// reader would take the padding for media.
Bytes RTPHeader(uint16_t seq, bool padding = false) {
  return Bytes{static_cast<uint8_t>(padding ? 0xa0 : 0x80), 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
               0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
}

// A receiver report without report blocks, then a PLI: a compound of two.
const Bytes kRR{0x80, 0xc9, 0x00, 0x01, 0xde, 0xad, 0xbe, 0xef};
// The third and fourth bytes give the length in 32-bit words minus one: 2 stands for 12 bytes. The
// last four bytes name the SSRC that RTPHeader uses.
const Bytes kPLI{0x81, 0xce, 0x00, 0x02, 0xde, 0xad, 0xbe, 0xef, 0x11, 0x22, 0x33, 0x44};

// Writes five packets under a fixed file name, so a second call with the same root continues the
// first file. The order of the packets must match the want table below. A failed ASSERT leaves
// only this function; the calling test goes on and then fails on its row count.
void DumpSession(const std::string& root, uint16_t first_seq) {
  auto sink = BufferedFileWriter::Open("ev/1700000000/node_sess.pcap", root);
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  auto d = PcapDumper::NewPcapDumper(std::move(*sink));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->DumpPlainPacket(PlainPacket{RTPHeader(first_seq), Bytes(1188, 0x5a), dump::MEDIA_KIND_VIDEO,
                                                dump::DIRECTION_OUTBOUND}).ok());
  // 15 payload bytes give a 57-byte frame, so this packet covers both Ethernet padding and a UDP
  // checksum over an odd length.
  ASSERT_TRUE((*d)->DumpPlainPacket(PlainPacket{RTPHeader(first_seq + 1), Bytes(3, 1), dump::MEDIA_KIND_VIDEO,
                                                dump::DIRECTION_INBOUND}).ok());
  ASSERT_FALSE((*d)->DumpPaddingOnlyPacket(PaddingOnlyPacket{RTPHeader(first_seq + 2, true), 224,
                                                             dump::MEDIA_KIND_VIDEO, dump::DIRECTION_OUTBOUND}));
  ASSERT_FALSE((*d)->DumpRTCPPacket(dump::DIRECTION_INBOUND, kRR));
  ASSERT_FALSE((*d)->DumpRTCPPacket(dump::DIRECTION_OUTBOUND, kPLI));
  ASSERT_FALSE((*d)->Close());
}

TEST(PcapTsharkTest, TsharkReadsFramesWithGoodChecksumsAlsoAfterAppending) {
  if (access(kTshark, X_OK) != 0) REAL_PEER_MISSING("tshark not installed");
  fs::path dir = fs::temp_directory_path() / ("tdump_tshark_" + std::to_string(::getpid()));
  // Process ids recur, and a file left by an earlier run would be continued, giving more than ten
  // rows.
  fs::remove_all(dir);
  std::string root = (dir / "dumps").string();
  DumpSession(root, 100);
  DumpSession(root, 200);  // the same name again: the file is continued
  std::string file = root + "/ev/1700000000/node_sess.pcap";

  // The order of the -e options fixes the column indexes used below. The separator is quoted
  // because the shell would otherwise take it for a pipe.
  std::string cmd = std::string(kTshark) + " -n -r " + file +
                    " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o rtp.heuristic_rtp:TRUE"
                    " -o rtcp.heuristic_rtcp:TRUE -T fields -E separator='|'"
                    " -e frame.len -e ip.len -e udp.length -e ip.checksum.status -e udp.checksum.status"
                    " -e ip.src -e udp.srcport -e _ws.col.Protocol -e rtp.seq -e rtcp.pt -e eth.padding 2>/dev/null";
  auto rows = Rows(RunCommand(cmd));
  // Two sessions of five packets each; the command is run again only to show its output on
  // failure.
  ASSERT_EQ(rows.size(), 10u) << RunCommand(cmd);
  // Expected lengths per packet of a session: the IP length is the UDP length plus 20, and the
  // frame is 14 more, or 60 if that is larger. The 12-byte PLI gives 20, 40 and 54, padded to 60.
  struct Want {
    std::string frame, ip, udp, src, port, proto;
  } want[] = {
      {"1242", "1228", "1208", "1.1.1.1", "11111", "RTP"},
      {"60", "43", "23", "2.2.2.2", "22222", "RTP"},
      {"278", "264", "244", "1.1.1.1", "11111", "RTP"},
      {"60", "36", "16", "2.2.2.2", "22222", "RTCP"},
      {"60", "40", "20", "1.1.1.1", "11111", "RTCP"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Both sessions carry the same packet sequence, so row 7 is held against entry 2.
    const auto& w = want[i % 5];
    // Eleven fields are requested, but a frame without Ethernet padding ends in an empty column,
    // which Rows drops.
    ASSERT_GE(r.size(), 10u) << i;
    EXPECT_EQ(r[0], w.frame) << i;
    EXPECT_EQ(r[1], w.ip) << i;
    EXPECT_EQ(r[2], w.udp) << i;
    EXPECT_EQ(r[3], "1") << "IP checksum of frame " << i;  // 1 = good, 0 = bad, 2 = unverified
    EXPECT_EQ(r[4], "1") << "UDP checksum of frame " << i;
    EXPECT_EQ(r[5], w.src) << i;
    EXPECT_EQ(r[6], w.port) << i;
    EXPECT_EQ(r[7], w.proto) << i;
  }
  EXPECT_EQ(rows[0][8], "100");
  // Row 5 is the first packet of the second session, which shows that the file was appended to and
  // not replaced.
  EXPECT_EQ(rows[5][8], "200");
  // 206 is the packet type of the PLI, 0xce in its second byte.
  EXPECT_EQ(rows[4][9], "206");
  // Nothing in the file is left over or malformed.
  std::string expert = RunCommand(std::string(kTshark) + " -n -r " + file +
                                  " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -q -z expert,warn 2>&1");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Bad checksum"), std::string::npos) << expert;
  // A second file header in the middle would be read as a record header, and a partly written
  // record would end the file early.
  EXPECT_EQ(expert.find("appears to have been cut short"), std::string::npos) << expert;
  // A failed ASSERT above returns before this, leaving the dump on disk to look at.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tdump
