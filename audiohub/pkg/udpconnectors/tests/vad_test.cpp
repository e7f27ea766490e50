/*
 * Drives the voice-activity message handling through an in-memory channel that records what is
 * sent. The first two tests call HandleVADMessage directly, one table for requests that get a
 * reply and one for messages that do not, and check the returned error as well as the bytes sent.
 * The last test goes through ServeVADChannel instead: it installs the handler, delivers messages
 * as the hub would, then inspects the replies and the in-memory log.
 */
#include "audiohub/pkg/udpconnectors/vad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace udpconnectors {
namespace {

// Stands in for either side of the exchange: replies collect in `sent`, while Deliver plays an
// arriving message. Deliver needs a handler, so OnMessage must have run first; calling an empty
// std::function throws.
class FakeChannel final : public MessageChannel {
 public:
  base::Error Send(std::span<const uint8_t> data) override {
    // Copies the bytes, because the reply string they point to is a local of HandleVADMessage and
    // is gone when the test looks. The message is recorded even when `fail` is set.
    sent.emplace_back(data.begin(), data.end());
    return fail;
  }
  void OnMessage(MessageHandler h) override { handler = std::move(h); }
  void Deliver(const std::string& text, bool is_string) {
    handler({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, is_string);
  }
  std::vector<std::string> sent;
  MessageHandler handler;
  base::Error fail;
};

base::Error Handle(const std::string& msg, FakeChannel& own) {
  return HandleVADMessage({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, own);
}

TEST(VAD, RequestsAreAnsweredWithUnsupportedVad) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // Replies are compared as exact text, so member order counts too. A missing id is left out of
  // the reply, and the request's version is not checked; an object, list or boolean id yields an
  // empty message.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"vad_request","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"vad_request"})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"}})"},
      {R"({"jsonrpc":"2.0","method":"vad_request","id":"a-1"})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":"a-1"})"},
      {R"({"method":"vad_request","id":1.5,"params":{"x":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":1.5})"},
      {R"({"jsonrpc":"1.0","method":"vad_request","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"vad_request","id":{"a":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"vad_request","id":[1]})", ""},
      {R"({"jsonrpc":"2.0","method":"vad_request","id":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    FakeChannel own;
    EXPECT_TRUE(Handle(c.request, own).Is(ErrNilOnVADRequest()));
    // An empty reply still counts as one send, so this holds for the last three cases too; it also
    // guards the index below.
    ASSERT_EQ(own.sent.size(), 1u);
    EXPECT_EQ(own.sent[0], c.reply);
  }
}

TEST(VAD, EverythingElseIsReportedWithoutReply) {
  struct Case {
    const char* message;
    // A reference is enough here: each accessor returns a function-local static that outlives the
    // table.
    const base::Error& want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"vad_answer","result":{},"id":1})", ErrNoVADAnswersListener()},
      {R"({"jsonrpc":"2.0","result":{},"id":1})", ErrUnsupportedMessage()},
      {R"({"jsonrpc":"2.0","method":"other"})", ErrUnsupportedMessage()},
      {R"({"jsonrpc":"2.0","method":7})", ErrUnsupportedMessage()},
      {"not json", ErrUnsupportedMessage()},
      {R"([{"jsonrpc":"2.0","method":"vad_request","id":1}])", ErrUnsupportedMessage()},
      {"", ErrUnsupportedMessage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeChannel own;
    EXPECT_TRUE(Handle(c.message, own).Is(c.want));
    EXPECT_TRUE(own.sent.empty());
  }
}

TEST(VAD, ServedChannelRepliesToTextAndBinaryAndLogsReports) {
  auto sink = std::make_shared<logger::MemorySink>();
  auto log = logger::Logger::ForTest(sink);
  FakeChannel fromHub;
  auto own = std::make_shared<FakeChannel>();
  ServeVADChannel(fromHub, own, log);
  fromHub.Deliver(R"({"jsonrpc":"2.0","method":"vad_request","id":1})", true);
  fromHub.Deliver(R"({"jsonrpc":"2.0","method":"vad_request","id":2})", false);
  fromHub.Deliver("junk", false);
  // Two replies for three messages: "junk" gets none, and the is_string flag makes no difference.
  ASSERT_EQ(own->sent.size(), 2u);
  EXPECT_NE(own->sent[1].find(R"("id":2)"), std::string::npos);
  EXPECT_NE(sink->Text().find("unsupported message"), std::string::npos);
  EXPECT_NE(sink->Text().find("nil onVADRequest func"), std::string::npos);

  // A failed send is what gets reported.
  own->fail = base::Error::New("channel closed");
  fromHub.Deliver(R"({"method":"vad_request","id":3})", true);
  // The fake records before it returns its error, so the failed third reply is counted as well.
  EXPECT_EQ(own->sent.size(), 3u);
}

}  // namespace
}  // namespace udpconnectors
