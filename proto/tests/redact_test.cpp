/*
 * Checks RedactedText on real schema messages, both for what must be missing from the text and for
 * what must remain readable. Each test fills messages with recognisable values, formats them and
 * searches or compares the result.
 */
#include "proto/redact.h"

#include <gtest/gtest.h>

#include "audiohub/audiohub.pb.h"
#include "sfu/sfu.pb.h"

namespace {

using protoutil::RedactedText;

TEST(RedactedText, MasksTurnCredentialsAndShowsTheRest) {
  sfu::ReceiveOfferRequest offer;
  offer.set_eventid("ev1");
  offer.set_sdp(std::string(321, 'x'));
  auto* turn = offer.mutable_turn_servers();
  turn->add_url("turn:10.0.0.1:3478");
  turn->set_username("alice");
  turn->set_credential("s3cr3t-turn");
  sfu::Transceiver t;
  // 11 has no name in the enum, so the text must show the number. The transceiver sits in a map,
  // which reflection walks as a repeated entry message.
  t.set_type(static_cast<sfu::TransceiverType>(11));
  (*offer.mutable_transceivers())["0"] = t;

  const std::string text = RedactedText(offer);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("xxx"), std::string::npos) << text;
  EXPECT_NE(text.find("EventID: \"ev1\""), std::string::npos) << text;
  EXPECT_NE(text.find("Sdp: <321 bytes>"), std::string::npos) << text;
  EXPECT_NE(text.find("turn:10.0.0.1:3478"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  EXPECT_NE(text.find("credential: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("Type: 11"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(RedactedText, MasksEveryCredentialAtAnyDepth) {
  sfu::ConnectToAnotherSFURequest req;
  req.set_sdpoffer("offer-body");
  for (const char* secret : {"first-secret", "second-secret"}) {
    auto* ice = req.add_iceserversforanswerer();
    ice->add_urls("stun:x");
    ice->set_credential(secret);
  }
  proto::ConnectAnotherAudiohubReq hub;
  hub.set_offer("hub-offer-body");
  hub.add_iceserversforanswerer()->set_credential("third-secret");
  sfu::AddIceCandidatesRequest cands;
  cands.add_candidates("candidate-one");
  cands.add_candidates("candidate-two");

  for (const std::string& text : {RedactedText(req), RedactedText(hub), RedactedText(cands)}) {
    // Each fragment is part of several values set above: "offer-body" also finds "hub-offer-body",
    // and "secret" finds all three credentials.
    for (const char* leak : {"secret", "offer-body", "candidate-"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << text;
    }
  }
  EXPECT_NE(RedactedText(cands).find("Candidates: <13 bytes> Candidates: <13 bytes>"), std::string::npos)
      << RedactedText(cands);
}

TEST(RedactedText, AbsentFieldsAndUnknownBytesStayOut) {
  EXPECT_EQ(RedactedText(sfu::StartEventResponse()), "");
  sfu::StartEventRequest req;
  // Byte 0x78 is the tag of field 15 as a varint (15 * 8 + 0). The literal is split around "e"
  // because e is a hex digit and would otherwise be read as part of the \x01 escape. The explicit
  // length covers exactly the five bytes.
  ASSERT_TRUE(
      req.ParseFromString(std::string("\x0a\x01"
                                      "e"
                                      "\x78\x01",
                                      5)));  // EventID, unknown 15
  EXPECT_EQ(RedactedText(req), "EventID: \"e\" <1 unknown fields>");
  // The address is set after parsing, yet prints before the unknown count, which closes each
  // message.
  req.mutable_sfuselfaddress()->set_ip("1.2.3.4");
  EXPECT_EQ(RedactedText(req), "EventID: \"e\" SfuSelfAddress {IP: \"1.2.3.4\"} <1 unknown fields>");
}

}  // namespace
