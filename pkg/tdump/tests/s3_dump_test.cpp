// Dumps streamed into a real S3-compatible store (s3rver on 127.0.0.1).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "interceptor/tests/test_util.h"
#include "pkg/base/testing/real_peer.h"
#include "pkg/tdump/activity.h"
#include "pkg/tdump/interceptor.h"
#include "pkg/tdump/pcap_dumper.h"
#include "pkg/tdump/s3_streamer.h"
#include "pkg/tdump/tests/decode.h"
#include "pkg/tdump/tests/test_sinks.h"
#include "tools/pkg/s3/testing/s3rver.h"

namespace tdump {
namespace {

using interceptor::test::MakeHeader;
using interceptor::test::Marshal;

constexpr const char* kBucket = "dumps";

// Repeats the test every 20 ms until it holds or the limit passes. The last call after the loop
// catches a condition that became true during the final sleep, and means the predicate runs at
// least once even with a zero limit.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Gives each test its own server object, client and log buffer. Streamers log into logs_ while
// uploads run in the background, so the tests call WaitForDumps before they end and the buffer
// goes away.
class S3DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.error().empty()) REAL_PEER_MISSING(server_.error());
    client_ = Client();
    ASSERT_FALSE(client_->MakeBucket(kBucket));
  }
  void TearDown() override {
    // Whatever was logged, no credential is in it.
    EXPECT_EQ(logs_.str().find(s3::testing::kSecretKey), std::string::npos) << logs_.str();
  }
  // A lower max_parts lets a test reach the size limit with a few megabytes of data.
  std::shared_ptr<s3::Client> Client(int max_parts = s3::kMaxParts) {
    auto o = server_.ClientOptions();
    o.maxParts = max_parts;
    auto c = s3::Client::New(o);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Only a not-found answer counts as absence; another error, such as a failed connection, gives
  // false.
  bool NoObject(const std::string& name) { return client_->GetObject(kBucket, name).error().Is(s3::kNotFound); }
  // A failed listing is recorded as a test failure and then returned as an empty list, so the
  // caller can go on.
  std::vector<std::string> OpenUploads() {
    auto u = client_->ListMultipartUploads(kBucket);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : std::vector<std::string>{};
  }

  s3::testing::S3rver server_;
  std::shared_ptr<s3::Client> client_;
  std::ostringstream logs_;
};

TEST_F(S3DumpTest, LargePcapDumpIsUploadedInPartsAndAppearsOnlyWhenComplete) {
  // Both dumpers share this clock, so the same packets get the same timestamps and the in-memory
  // copy can be compared byte for byte with the uploaded object.
  base::ManualClock clock;
  auto local = std::make_shared<testing::MemorySinkState>();
  auto mirror = PcapDumper::NewPcapDumper(std::make_unique<testing::MemorySink>(local), clock);
  const std::string name = "event-1/2024-05-01T13-45-07/node_x.pcap";
  auto streamed = PcapDumper::NewPcapDumper(
      S3Streamer::NewS3Streamer(logger::Logger::ForTest(logs_), kBucket, name, client_), clock);
  ASSERT_TRUE(mirror.ok() && streamed.ok());
  // About 12.4 MiB of frames.
  for (uint32_t i = 0; local->data.size() < 12 * 1024 * 1024 + 400'000; ++i) {
    Bytes header = Marshal(MakeHeader(static_cast<uint16_t>(i), 0x1111, i * 3000));
    Bytes payload(1188, static_cast<uint8_t>(i));
    auto dir = i % 3 == 0 ? dump::DIRECTION_INBOUND : dump::DIRECTION_OUTBOUND;
    ASSERT_TRUE((*mirror)->DumpPlainPacket(PlainPacket{header, payload, dump::MEDIA_KIND_VIDEO, dir}).ok());
    ASSERT_TRUE((*streamed)->DumpPlainPacket(PlainPacket{header, payload, dump::MEDIA_KIND_VIDEO, dir}).ok());
    // The clock moves only after both dumpers have taken the packet; moving it between them would
    // make their record headers differ.
    clock.Advance(std::chrono::microseconds(1700));
  }
  // Two parts have to arrive while the dump is still open, which shows that data is sent as it is
  // written and not held back until Close.
  ASSERT_TRUE(PollFor([&] { return server_.PartSizes(kBucket, name).size() >= 2; }));
  EXPECT_TRUE(NoObject(name));  // nothing is visible before completion
  EXPECT_FALSE((*streamed)->Close());
  EXPECT_FALSE((*mirror)->Close());
  // Close does not mean that the object exists yet, so the background upload is waited for before
  // it is fetched.
  ASSERT_TRUE(WaitForDumps(std::chrono::seconds(60)));
  auto got = client_->GetObject(kBucket, name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Sizes must agree first, because the comparison below takes no end for the local data and would
  // read past it.
  ASSERT_EQ(got->size(), local->data.size());
  EXPECT_TRUE(std::equal(got->begin(), got->end(), local->data.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  auto parts = server_.PartSizes(kBucket, name);
  // Two full 5 MiB parts take 10,485,760 of at least 12,982,912 bytes, leaving about 2.5 MB for a
  // third.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], s3::kPartSize);
  EXPECT_EQ(parts[1], s3::kPartSize);
  EXPECT_TRUE(OpenUploads().empty());
  EXPECT_NE(logs_.str().find("sucessfully uploaded stream at s3"), std::string::npos);
}

TEST_F(S3DumpTest, TdumpSessionsThroughTheInterceptor) {
  base::ManualClock clock;
  const char* ids[] = {"6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b", "0a0b0c0d-1111-2222-3333-444455556666"};
  // NewInterceptor returns the general interface, while AddVideoSSRCs belongs to the concrete
  // type, so the callback stores the concrete object in the slot of its session. The vector is
  // captured by reference and is sized beforehand, so that made[i] exists when the callback runs.
  std::vector<std::shared_ptr<Interceptor>> made(2);
  std::vector<std::shared_ptr<interceptor::Interceptor>> stages;
  for (int i = 0; i < 2; ++i) {
    auto f = NewInterceptorFactory(logger::Logger::ForTest(logs_), ids[i], "node-1", kBucket, "event-1/2024-05-01T13-45-07",
                                   client_, WriteMode::kS3, DumpMode::kTdump,
                                   {WithSetInterceptorCallback([&made, i](auto d) { made[i] = d; })});
    ASSERT_TRUE(f.ok());
    auto stage = (*f)->NewInterceptor("", clock);
    ASSERT_TRUE(stage.ok());
    stages.push_back(*stage);
  }
  // The callbacks must have run by the time NewInterceptor returned.
  ASSERT_TRUE(made[0] && made[1]);
  // The first session carries traffic, the second none.
  uint32_t video[] = {0x1111};
  // The SSRC is the one in the packet headers below and is registered before the first of them is
  // read.
  made[0]->AddVideoSSRCs(video);
  auto feed = std::make_shared<interceptor::test::FeedReader>();
  auto reader = stages[0]->BindRemoteStream({}, feed);
  for (uint16_t seq = 0; seq < 50; ++seq) {
    // Each payload is filled with its sequence number, which lets the decoded records be matched
    // to their packets.
    feed->Push(Marshal(MakeHeader(seq, 0x1111), Bytes(500, static_cast<uint8_t>(seq))));
    Bytes buf(1500);
    interceptor::Attributes a;
    // Packets pass through the interceptor as the reader is read, so every pushed packet is read
    // back once.
    ASSERT_TRUE(reader->Read(buf, a).ok());
  }
  for (auto& s : stages) EXPECT_FALSE(s->Close());
  ASSERT_TRUE(WaitForDumps(std::chrono::seconds(60)));
  // Object names are the event path, the node, an underscore, the session id and the extension of
  // the dump mode.
  const std::string prefix = "event-1/2024-05-01T13-45-07/node-1_";
  auto got = client_->GetObject(kBucket, prefix + ids[0] + ".tdump");
  ASSERT_TRUE(got.ok()) << got.error().message();
  bool ok = false;
  auto recs = testing::DecodeDump(Bytes(got->begin(), got->end()), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(recs.size(), 50u);
  for (size_t i = 0; i < recs.size(); ++i) {
    // Record ids start at 0 and follow the order of the reads, so id and payload byte both equal
    // the index.
    EXPECT_EQ(recs[i].rtppacket().id(), i);
    EXPECT_EQ(recs[i].rtppacket().payload().rawpayload().data(), std::string(500, static_cast<char>(i)));
  }
  // A session that wrote nothing leaves no object and no upload.
  EXPECT_TRUE(NoObject(prefix + ids[1] + ".tdump"));
  // No parts and no open uploads: the idle session must not leave a multipart upload behind
  // either.
  EXPECT_TRUE(server_.PartSizes(kBucket, prefix + ids[1] + ".tdump").empty());
  EXPECT_TRUE(OpenUploads().empty());
}

TEST_F(S3DumpTest, PartLimitCompletesTheObjectAndLaterWritesAreDropped) {
  const std::string name = "limited.pcap";
  auto streamer = S3Streamer::NewS3Streamer(logger::Logger::ForTest(logs_), kBucket, name, Client(1));
  Bytes chunk(64 * 1024);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  // 8 MiB against a limit of one 5 MiB part: every write reports all bytes.
  for (int i = 0; i < 128; ++i) {
    auto n = streamer->Write(chunk);
    ASSERT_TRUE(n.ok()) << i;
    // 128 chunks of 65,536 bytes are 8,388,608 in all. The limit of 5,242,880 is reached with the
    // 80th, yet the remaining 48 still report their full size, so a writer sees no short write.
    EXPECT_EQ(*n, chunk.size());
  }
  // The flag may be set after the loop has ended, so it is polled and not checked once.
  ASSERT_TRUE(PollFor([&] { return streamer->is_discarding(); }));
  // Reaching the limit is a normal end of the upload, unlike the missing bucket in the next test.
  EXPECT_FALSE(streamer->upload_error());
  EXPECT_NE(logs_.str().find("max s3 dump size reached, start discarding"), std::string::npos);
  EXPECT_FALSE(streamer->Close());
  EXPECT_FALSE(streamer->Close());  // a second Close is no error
  ASSERT_TRUE(WaitForDumps(std::chrono::seconds(60)));
  auto got = client_->GetObject(kBucket, name);
  ASSERT_TRUE(got.ok());
  // Exactly the first part is kept; the 3,145,728 bytes after it are dropped.
  EXPECT_EQ(got->size(), s3::kPartSize);
  EXPECT_TRUE(OpenUploads().empty());
}

TEST_F(S3DumpTest, FailedUploadDiscardsLaterWritesAndNeverBlocksThem) {
  // The bucket is gone: the upload fails at its start.
  auto streamer = S3Streamer::NewS3Streamer(logger::Logger::ForTest(logs_), "missing-bucket", "x.pcap", client_);
  Bytes chunk(1 << 20, 1);
  for (int i = 0; i < 20; ++i) {
    auto n = streamer->Write(chunk);  // would wait forever on a pipe nobody reads
    ASSERT_TRUE(n.ok());
    // Writes count as complete whether they came before or after the upload failed.
    EXPECT_EQ(*n, chunk.size());
  }
  // The failure is reported from the background, so it is polled for. The next check does not
  // poll: discarding must already be on when the error can be seen.
  ASSERT_TRUE(PollFor([&] { return bool(streamer->upload_error()); }));
  EXPECT_TRUE(streamer->is_discarding());
  EXPECT_FALSE(streamer->Close());
  auto after = streamer->Write(chunk);
  EXPECT_TRUE(after.ok());  // discarding wins over the closed pipe
  ASSERT_TRUE(WaitForDumps(std::chrono::seconds(60)));
  std::string logs = logs_.str();
  size_t first = logs.find("failed to put object at s3");
  // The failure reaches the caller through neither Write nor Close, so the log has to carry it.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logs.find("failed to put object at s3", first + 1), std::string::npos);  // once
  EXPECT_TRUE(OpenUploads().empty());

  // A write after Close of a streamer that never started fails and starts nothing.
  auto idle = S3Streamer::NewS3Streamer(logger::Logger::ForTest(logs_), kBucket, "idle.pcap", client_);
  // No write came before this Close, so no upload was started and discarding was never switched
  // on. That is why the later write meets the closed pipe here, while the failed streamer above
  // still accepts one.
  EXPECT_FALSE(idle->Close());
  auto late = idle->Write(chunk);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "io: read/write on closed pipe");
  ASSERT_TRUE(WaitForDumps(std::chrono::seconds(10)));
  // The bucket exists this time, so a late write that did start an upload could leave an object to
  // be found.
  EXPECT_TRUE(NoObject("idle.pcap"));
}

}  // namespace
}  // namespace tdump
