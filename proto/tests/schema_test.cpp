/*
 * Pins down the parts of the protobuf schemas that other programs depend on. The registry tests
 * look up files, services and fields in the generated descriptor pool and compare counts, import
 * order, names and types with fixed tables. The wire tests compare serialized messages with golden
 * hex, using Hex and Unhex to move between bytes and text. The rest covers reads of absent
 * submessages and the naming of enum values. A schema edit that changes a number, a name or a
 * count shows up here as a failure.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audiohub/audiohub.pb.h"
#include "mediacontroller/mediacontroller.pb.h"
#include "proto/enum_name.h"
#include "sfu/sfu.pb.h"
#include "signalling/signalling.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes into
// digits. Byte 0x6f gives "6f".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes two digits at a time, so "4001" becomes the bytes 0x40 and 0x01. A lone last digit is
// ignored, and std::stoi throws on text that is not hex.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Counts d itself plus everything nested in it. A map field adds one, because protobuf declares a
// nested entry message for it.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Counts only enums declared inside d or its nested messages; those at file level are added by the
// caller.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

TEST(SchemaRegistry, EveryFileRegistersItsTypesUnderItsImportName) {
  struct Case {
    const char* file;
    const char* package;
    int messages;  // map entries and nested messages included
    int enums;     // nested enums included
    int services;
    int methods;  // of the first service
  };
  const Case cases[] = {
      {"sfu/sfu.proto", "sfu", 58, 5, 1, 24},
      {"mediacontroller/mediacontroller.proto", "mediacontroller", 39, 0, 1, 108},
      {"audiohub/audiohub.proto", "proto", 41, 1, 1, 24},
      {"signalling/signalling.proto", "signalling", 95, 8, 1, 49},
      {"api_client/api_client.proto", "proto", 184, 2, 0, 0},
      {"dmz_proxy/dmz_proxy.proto", "dmz_proxy", 3, 0, 2, 1},
      {"dmz_receiver/dmz_receiver.proto", "dmz_receiver", 4, 1, 1, 2},
      {"recorder/recorder.proto", "recorder", 9, 1, 1, 8},
      {"sipserver/sipserver.proto", "sipserver", 12, 1, 1, 6},
      {"siptranslator/siptranslator.proto", "siptranslator", 13, 2, 1, 7},
      {"transcoder_server/transcoder_server.proto", "transcoder_server", 17, 1, 1, 7},
  };
  // Touch one type per linked file so that a dropped registration cannot hide
  // behind lazy loading.
  (void)sfu::ReceiveOfferRequest::descriptor();
  (void)mediacontroller::RestartDeadAudiohubRequest::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The pool finds a file only under the exact path it was compiled with, so this fails if the
    // generated code was built from another proto root.
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // enums starts with the file-level enums and the loop adds the nested ones; messages has no
    // such start, since each top-level message counts itself.
    int messages = 0, enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages += CountMessages(f->message_type(i));
      enums += CountEnums(f->message_type(i));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(f->service_count(), c.services);
    // service(0) may only be asked for when the file has a service; the api_client row has none.
    if (c.services > 0) {
      EXPECT_EQ(f->service(0)->method_count(), c.methods);
    }
  }
}

TEST(SchemaRegistry, ImportsUseRegisteredNamesInOrder) {
  struct Case {
    const char* file;
    std::vector<std::string> imports;
  };
  const Case cases[] = {
      {"sfu/sfu.proto",
       {"signalling/signalling.proto", "dmz_proxy/dmz_proxy.proto", "api_client/api_client.proto",
        "google/protobuf/empty.proto"}},
      {"audiohub/audiohub.proto",
       {"signalling/signalling.proto", "google/protobuf/empty.proto", "dmz_proxy/dmz_proxy.proto"}},
      {"mediacontroller/mediacontroller.proto",
       {"audiohub/audiohub.proto", "google/protobuf/empty.proto", "sfu/sfu.proto", "signalling/signalling.proto",
        "sipserver/sipserver.proto", "siptranslator/siptranslator.proto", "transcoder_server/transcoder_server.proto",
        "recorder/recorder.proto"}},
      {"dmz_proxy/dmz_proxy.proto", {"dmz_receiver/dmz_receiver.proto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < f->dependency_count(); ++i) got.push_back(f->dependency(i)->name());
    // Comparing whole vectors checks the order and the number of imports as well as their names.
    EXPECT_EQ(got, c.imports);
  }
}

TEST(SchemaRegistry, ServicesCarryTheFullMethodNamesPeersCall) {
  const auto* sfu = DescriptorPool::generated_pool()->FindServiceByName("sfu.Sfu");
  ASSERT_NE(sfu, nullptr);
  EXPECT_EQ(sfu->method(0)->name(), "StartEvent");
  // Methods are indexed in declaration order, so 0 and 23 are the first and last of the 24 that
  // the registry table expects for sfu.proto. Adding or moving a method at either end breaks this.
  EXPECT_EQ(sfu->method(23)->name(), "ChangeInputClientVideoQuality");
  const auto* health = sfu->FindMethodByName("HealthCheckSFU");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->input_type()->full_name(), "sfu.HealthCheckRequest");
  EXPECT_EQ(health->output_type()->full_name(), "sfu.HealthCheckResponse");
  for (const char* m : {"ChangeVideoQuality", "ChangeScreenSharingQuality", "ChangeInputClientVideoQuality"}) {
    EXPECT_EQ(sfu->FindMethodByName(m)->output_type()->full_name(), "google.protobuf.Empty") << m;
  }
  const auto* mc = DescriptorPool::generated_pool()->FindServiceByName("mediacontroller.mediacontroller");
  ASSERT_NE(mc, nullptr);
  struct Call {
    const char* method;
    const char* request;
    const char* response;
  };
  for (const Call& c :
       {Call{"UserMediaConnected", "signalling.UserMediaConnectedRequest", "signalling.UserMediaConnectedResponse"},
        Call{"RestartDeadAudiohub", "mediacontroller.RestartDeadAudiohubRequest",
             "mediacontroller.RestartDeadAudiohubResponse"},
        Call{"GetTechTurnsSFUOfferer", "mediacontroller.GetTechTurnsSFUOffererRequest",
             "mediacontroller.GetTechTurnsSFUOffererResponse"},
        Call{"ConnectToAnotherSFU", "sfu.ConnectToAnotherSFURequest", "sfu.ConnectToAnotherSFUResponse"}}) {
    const auto* m = mc->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ(m->input_type()->full_name(), c.request);
    EXPECT_EQ(m->output_type()->full_name(), c.response);
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindServiceByName("proto.AudioHub"), nullptr);
}

TEST(SchemaRegistry, JsonNamesEqualFieldNamesExceptTurnServers) {
  const auto* offer = sfu::ReceiveOfferRequest::descriptor();
  // The default JSON name drops each underscore and capitalises the letter after it, leaving other
  // letters as they are. That changes turn_servers, while EventID has no underscore and stays the
  // same.
  EXPECT_EQ(offer->FindFieldByName("turn_servers")->json_name(), "turnServers");
  EXPECT_EQ(offer->FindFieldByName("EventID")->json_name(), "EventID");
  EXPECT_EQ(offer->FindFieldByName("prefferedCodecs")->json_name(), "prefferedCodecs");
  // The two numbers are absent in different ways: 8 is reserved, 13 simply has no field.
  // UnknownFieldsSurviveDecodeAndEncode sends both.
  EXPECT_TRUE(offer->IsReservedNumber(8));
  EXPECT_EQ(offer->FindFieldByNumber(13), nullptr);
}

TEST(WireFormat, RestartDeadAudiohubRequestGoldenBytes) {
  mediacontroller::RestartDeadAudiohubRequest req;
  req.set_eventid("e");
  req.set_sfuinitiatorid("s");
  req.set_audiohubid("a");
  // Each field is a tag, a length and one character. The tag is the field number times 8 plus wire
  // type 2: 0a is field 1, 12 is field 2 and 32 is field 6. The values 65, 73 and 61 are "e", "s"
  // and "a".
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a0165120173320161");
}

TEST(WireFormat, FieldsAreWrittenInNumberOrderNotDeclarationOrder) {
  sfu::ConnectToAnotherSFURequest req;
  req.set_sessionid("s");  // 2
  req.set_eventid("e");    // 3
  req.set_offererid("o");  // 6
  req.set_sdpoffer("x");   // 4
  // 2, 3, 4, 6: the offer (declared after OffererID) goes first on the wire.
  EXPECT_EQ(Hex(req.SerializeAsString()),
            "120173"
            "1a0165"
            "220178"
            "32016f");
}

// Two ways to reach zero bytes are covered: messages that declare no fields, and messages whose
// fields all hold defaults.
TEST(WireFormat, FieldlessResponsesEncodeToZeroBytes) {
  const std::vector<const google::protobuf::Message*> empties = {
      &sfu::AddIceCandidatesResponse::default_instance(),
      &sfu::StartEventResponse::default_instance(),
      &sfu::AudioHubRestartedResponse::default_instance(),
      &sfu::SetEventLiveResponse::default_instance(),
      &sfu::HealthCheckResponse::default_instance(),
      &sfu::ChangeMicStateResponse::default_instance(),
      &sfu::ChangeNoiseSuppressionStateResponse::default_instance(),
      &sfu::ChangeVideoStateResponse::default_instance(),
      &sfu::ChangeContentStateResponse::default_instance(),
      &sfu::GetVideoFromUserResponse::default_instance(),
      &sfu::GetContentFromUserResponse::default_instance(),
      &sfu::StopVideoFromUserResponse::default_instance(),
      &sfu::StopEventResponse::default_instance(),
      &sfu::StopUserResponse::default_instance(),
      &sfu::StopRemoteUserResponse::default_instance(),
      &sfu::ChangeConferenceStateResponse::default_instance(),
      &google::protobuf::Empty::default_instance(),
      &mediacontroller::RestartDeadAudiohubResponse::default_instance(),
      &signalling::UserMediaConnectedResponse::default_instance(),
      &proto::AttachSpeakerResp::default_instance(),
  };
  for (const auto* m : empties) {
    // Without this check a message that gained a field would still pass, since a default instance
    // serializes to nothing either way.
    EXPECT_EQ(m->GetDescriptor()->field_count(), 0) << m->GetTypeName();
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
  }
  // A request whose fields hold their defaults writes nothing either.
  proto::AttachSpeakerReq attach;
  // These scalars have no presence of their own, so setting one to its zero value is the same as
  // not setting it. This also ties OPUS and UNKNOWN to number 0.
  attach.set_micstate(false);
  attach.set_audiocodec(proto::OPUS);
  attach.set_clientname(signalling::UNKNOWN);
  EXPECT_EQ(attach.SerializeAsString(), "");
  EXPECT_EQ(signalling::UserMediaConnectedRequest().SerializeAsString(), "");
}

TEST(WireFormat, UnknownFieldsSurviveDecodeAndEncode) {
  struct Case {
    const char* name;
    google::protobuf::Message* msg;
    std::string wire;
  };
  // The messages live outside the table because Case keeps only pointers, and the checks after the
  // loop read offer and turns again.
  sfu::ReceiveOfferRequest offer;
  proto::AttachSpeakerReq attach;
  mediacontroller::GetTechTurnsSFUOffererResponse turns;
  // A tag splits into field number and wire type: 0x40 is 8 * 8 + 0, a varint in field 8; 0x6a is
  // 13 * 8 + 2, a length-delimited field 13; 0x50 is 10 * 8 + 0, a varint in field 10.
  Case cases[] = {
      // EventID "e", then reserved 8 (varint 1) and unknown 13 (string "x").
      {"offer", &offer,
       Unhex("1a0165"
             "4001"
             "6a0178")},
      // SpeakerID "s", then reserved 10 (varint 1).
      {"attach", &attach,
       Unhex("120173"
             "5001")},
      // An ICE-server list under number 1 instead of 10.
      {"turns", &turns,
       Unhex("0a03"
             "0a0161")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg->ParseFromString(c.wire));
    EXPECT_GT(c.msg->GetReflection()->GetUnknownFields(*c.msg).field_count(), 0);
    // Unknown fields are written after the known ones, so the bytes can match only because each
    // input already has its known fields first. Keep that order when adding a case.
    EXPECT_EQ(Hex(c.msg->SerializeAsString()), Hex(c.wire));
  }
  EXPECT_EQ(offer.eventid(), "e");
  // The list sent under number 1 must stay an unknown field and not be taken for ICE servers.
  EXPECT_EQ(turns.iceservers_size(), 0);
}

TEST(WireFormat, IceServersUnderNumberTenDecode) {
  // Tag 0x52 is 10 * 8 + 2, a length-delimited field 10. Its length 9 covers three inner fields of
  // three bytes each: tag, length and one character.
  mediacontroller::GetTechTurnsSFUOffererResponse turns;
  // field 10 { urls "u" username "n" credential "c" }
  ASSERT_TRUE(
      turns.ParseFromString(Unhex("5209"
                                  "0a0175"
                                  "12016e"
                                  "1a0163")));
  ASSERT_EQ(turns.iceservers_size(), 1);
  EXPECT_EQ(turns.iceservers(0).urls(0), "u");
  EXPECT_EQ(turns.iceservers(0).username(), "n");
  EXPECT_EQ(turns.iceservers(0).credential(), "c");
}

// An optional scalar tracks whether it was set, so an explicit 0 goes on the wire: 18 is field 3
// as a varint (3 * 8 + 0) and 00 is the value. A receiver can thus tell "set to zero" from "not
// sent".
TEST(WireFormat, OptionalScalarsArePresentEvenAtTheirDefault) {
  signalling::UpdateTimerRequest req;
  EXPECT_FALSE(req.has_durationtotalsec());
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_durationtotalsec(0);
  EXPECT_TRUE(req.has_durationtotalsec());
  EXPECT_EQ(Hex(req.SerializeAsString()), "1800");
}

TEST(Accessors, ReadingThroughAbsentSubMessagesGivesDefaultsAndCreatesNothing) {
  // The object is const, so only read accessors can be called. For an absent submessage they
  // return a shared default instance, which is why the has_ checks below still give false after
  // the nested reads.
  const sfu::ReceiveOfferRequest offer;
  EXPECT_EQ(offer.prefferedcodecs().video().codec(), "");
  EXPECT_FALSE(offer.prefferedcodecs().video().issimulcastenabled());
  EXPECT_EQ(offer.turn_servers().credential(), "");
  EXPECT_FALSE(offer.has_prefferedcodecs());
  EXPECT_FALSE(offer.has_turn_servers());
  const sfu::TilesParams tiles;
  // An unset enum field reads as the value numbered 0, so these checks also fix which name holds 0
  // in each enum.
  EXPECT_EQ(tiles.mode(), sfu::MOSAIC);
  EXPECT_EQ(tiles.mosaicparams().maxtilescount(), 0);
  const sfu::Transceiver t;
  EXPECT_EQ(t.direction(), sfu::RecvOnly);
  EXPECT_EQ(t.type(), sfu::Video);
}

TEST(EnumName, NamedValuesGiveNamesAndOthersTheirDecimalText) {
  EXPECT_EQ(protoutil::EnumName(sfu::SendOnly), "SendOnly");
  EXPECT_EQ(protoutil::EnumName(sfu::ScreenSharing), "ScreenSharing");
  // Proto3 enums are open: a number without a name is a valid field value. The text is then the
  // signed decimal, so -1 keeps its sign.
  EXPECT_EQ(protoutil::EnumName(static_cast<sfu::TransceiverType>(11)), "11");
  EXPECT_EQ(protoutil::EnumName(static_cast<sfu::TileMode>(-1)), "-1");
  EXPECT_EQ(protoutil::EnumName(static_cast<signalling::ClientName>(6)), "6");
  EXPECT_EQ(protoutil::EnumName(static_cast<proto::CodecsEnum>(7)), "7");
  EXPECT_EQ(protoutil::EnumName(proto::G711_PCMA), "G711_PCMA");
  EXPECT_EQ(protoutil::EnumName(sfu::Good), "Good");

  // An unnamed number from a peer decodes and is kept as it came.
  sfu::Transceiver t;
  // Byte 20 is the tag of field 4 as a varint (4 * 8 + 0), and 0b is 11.
  ASSERT_TRUE(t.ParseFromString(Unhex("200b")));  // Type = 11
  EXPECT_EQ(static_cast<int>(t.type()), 11);
  EXPECT_EQ(protoutil::EnumName(t.type()), "11");
  EXPECT_EQ(Hex(t.SerializeAsString()), "200b");

  proto::CodecsEnum codec;
  EXPECT_TRUE(proto::CodecsEnum_Parse("G711_PCMA", &codec));
  EXPECT_EQ(codec, proto::G711_PCMA);
  // Parsing a name is case-sensitive, so "opus" is refused although OPUS exists.
  EXPECT_FALSE(proto::CodecsEnum_Parse("opus", &codec));
}

}  // namespace
