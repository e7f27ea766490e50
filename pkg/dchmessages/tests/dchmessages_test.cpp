/*
 * Compares outgoing messages with their exact JSON text and checks which side-panel params decode.
 * Whole strings are compared, so one expectation covers key order, the form of numbers and the
 * presence of empty values. A change to any of these in the ToJson functions shows up here as a
 * text difference. The decoding test goes from text through tools::ParseJson and
 * tools::MapToStruct to the struct.
 */
#include "pkg/dchmessages/dchmessages.h"

#include <gtest/gtest.h>

#include <limits>

namespace dchmessages {
namespace {

// The no-simulcast speed comes first, then low, medium and high. The values are matched to the
// fields of Qualities by position, so this depends on their declared order.
configs::Qualities Q(int64_t no, int64_t low, int64_t medium, int64_t high) {
  return {utils::DataSize(no), utils::DataSize(low), utils::DataSize(medium), utils::DataSize(high)};
}

// Both texts are held as strings: got is computed while the table is being built, and the loop at
// the end of the test only compares.
struct SpeedCase {
  const char* name;
  std::string got;
  std::string want;
};

// The simulcast cases pass 0 as the no-simulcast speed, which shows up as the top-level "speed":0.
// The screen share case passes 7, 8 and 9 as layer speeds, and none of them may appear in its
// text. A speed of 0 must flip "active" to false without removing the encoding.
TEST(SpeedMsg, ExactText) {
  const SpeedCase cases[] = {
      {"simulcast camera, defaults",
       NewSpeedMsg("Video", Q(0, 150000, 500000, 1500000), "low", "", true, "balanced"),
       R"({"transceiver_type":"Video","encodings":[)"
       R"({"speed":150000,"scaling_factor":4,"priority":"low","network_priority":"low","scalability_mode":"","rid":"l","active":true},)"
       R"({"speed":500000,"scaling_factor":2,"priority":"low","network_priority":"low","scalability_mode":"","rid":"m","active":true},)"
       R"({"speed":1500000,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":"","rid":"h","active":true}],)"
       R"("degradation_preference":"balanced","speed":0,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":""})"},
      {"simulcast with low off",
       NewSpeedMsg("Video", Q(0, 0, 500000, 1500000), "low", "L3T3", true, "balanced"),
       R"({"transceiver_type":"Video","encodings":[)"
       R"({"speed":0,"scaling_factor":4,"priority":"low","network_priority":"low","scalability_mode":"L3T3","rid":"l","active":false},)"
       R"({"speed":500000,"scaling_factor":2,"priority":"low","network_priority":"low","scalability_mode":"L3T3","rid":"m","active":true},)"
       R"({"speed":1500000,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":"L3T3","rid":"h","active":true}],)"
       R"("degradation_preference":"balanced","speed":0,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":"L3T3"})"},
      {"single encoding screen share",
       NewSpeedMsg("ScreenSharing", Q(1500000, 7, 8, 9), "medium", "", false, "maintain-resolution"),
       R"({"transceiver_type":"ScreenSharing","encodings":[)"
       R"({"speed":1500000,"scaling_factor":1,"priority":"medium","network_priority":"medium","scalability_mode":"","rid":"","active":true}],)"
       R"("degradation_preference":"maintain-resolution","speed":1500000,"scaling_factor":1,"priority":"medium","network_priority":"medium","scalability_mode":""})"},
      {"audio",
       NewSpeedMsgAudio("Audio", 64000, "high"),
       R"({"transceiver_type":"Audio","encodings":[)"
       R"({"speed":64000,"scaling_factor":1,"priority":"high","network_priority":"high","scalability_mode":"","rid":"","active":true}],)"
       R"("degradation_preference":"","speed":64000,"scaling_factor":1,"priority":"high","network_priority":"high","scalability_mode":""})"},
      {"audio at zero is inactive",
       NewSpeedMsgAudio("AudioScreenSharing", 0, "high"),
       R"({"transceiver_type":"AudioScreenSharing","encodings":[)"
       R"({"speed":0,"scaling_factor":1,"priority":"high","network_priority":"high","scalability_mode":"","rid":"","active":false}],)"
       R"("degradation_preference":"","speed":0,"scaling_factor":1,"priority":"high","network_priority":"high","scalability_mode":""})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(NumberJson, WholeValuesAreIntegers) {
  // The int argument is converted to double first, so this covers 4.0 being written as 4.
  EXPECT_EQ(tools::DumpJson(NumberJson(4)), "4");
  EXPECT_EQ(tools::DumpJson(NumberJson(-2)), "-2");
  EXPECT_EQ(tools::DumpJson(NumberJson(0)), "0");
  EXPECT_EQ(tools::DumpJson(NumberJson(1.5)), "1.5");
  // 0.1 has no exact binary form; the text must be the shortest one that reads back the same, not
  // a long run of digits.
  EXPECT_EQ(tools::DumpJson(NumberJson(0.1)), "0.1");
  // Not a JSON number at all; the encoder writes null rather than bad text.
  EXPECT_EQ(tools::DumpJson(NumberJson(std::numeric_limits<double>::quiet_NaN())), "null");
}

// Stands in for the session's statistics record. The NewStatMessage template reads these four
// members by name, so the names must match those it uses.
struct FakeStats {
  int64_t CurrentSpeedReceive;
  int64_t CurrentSpeedSend;
  double CurrentPacketLossPercent;
  std::string Quality;
};

// 125999 * 8 / 1000 is 1007.992, which integer division cuts to 1007. 2.25 is exact in binary and
// lies halfway between 2.2 and 2.3, and the formatter settles the tie on the even digit, 2.2.
TEST(OtherMessages, ExactText) {
  // Bytes per second to kbit/s, truncated; loss with one decimal.
  EXPECT_EQ(NewStatMessage(FakeStats{125999, 1000, 2.25, "good"}),
            R"({"speed_recv":1007,"speed_send":8,"packet_loss":"2.2","quality":"good"})");
  EXPECT_EQ(NewStatMessage(FakeStats{0, 0, 100, "bad"}),
            R"({"speed_recv":0,"speed_send":0,"packet_loss":"100.0","quality":"bad"})");
  EXPECT_EQ(NewVADMsg("sess-1"), R"({"session_id":"sess-1"})");
  // Silence is sent as an empty id with the key still there, not as an empty object.
  EXPECT_EQ(NewVADMsg(""), R"({"session_id":""})");

  TransceiverStateUpdateMsg one;
  // The mid is text even when it looks like a number, so it is quoted in the expected output.
  one.Transceivers.push_back({"3", true});
  EXPECT_EQ(one.ToJsonRPC(42),
            R"({"jsonrpc":"2.0","method":"server:notify:transceiver_state_updated",)"
            R"("params":{"transceivers":[{"mid":"3","is_suspended":true}]},"id":42})");
  // Without any sender the list is null, not empty.
  TransceiverStateUpdateMsg none;
  // An id of 0 must also appear, as it is a value and not a missing one.
  EXPECT_EQ(none.ToJsonRPC(0),
            R"({"jsonrpc":"2.0","method":"server:notify:transceiver_state_updated",)"
            R"("params":{"transceivers":null},"id":0})");
}

TEST(SidePanelBigVideosMsg, Decoding) {
  struct Case {
    const char* params;
    bool ok;
    std::vector<std::string> want;
  };
  // The accepted cases cover unknown keys, a missing or null list, and a key in another letter
  // case. The refused ones have a wrong type at one of three levels: the whole value, the list, or
  // an element.
  const Case cases[] = {
      {R"({"from_session_ids":["a","b"]})", true, {"a", "b"}},
      {R"({"from_session_ids":[],"other":1})", true, {}},
      {R"({"other":{"x":[1]}})", true, {}},
      {R"({"from_session_ids":null})", true, {}},
      {R"({"FROM_SESSION_IDS":["c"]})", true, {"c"}},
      {R"({"from_session_ids":"a"})", false, {}},
      {R"({"from_session_ids":[1]})", false, {}},
      {R"(["a"])", false, {}},
      {R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    auto j = tools::ParseJson(c.params);
    // Stops the test on unparsable case text, because *j is dereferenced below.
    ASSERT_TRUE(j.ok()) << c.params;
    // A new struct for each case keeps a list from an earlier case from showing through where the
    // key is missing or null.
    SidePanelBigVideosMsg m;
    base::Error err = tools::MapToStruct(*j, &m);
    // An error object tests true when it holds an error, so !err means success.
    EXPECT_EQ(!err, c.ok) << c.params << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(m.FromSessionIDs, c.want) << c.params;
    }
  }
}

}  // namespace
}  // namespace dchmessages
