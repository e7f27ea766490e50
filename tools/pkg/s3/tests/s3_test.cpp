// The object-storage client against a real S3-compatible store.
#include "tools/pkg/s3/s3.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pkg/base/testing/real_peer.h"
#include "tools/pkg/s3/testing/s3rver.h"

namespace s3 {
namespace {

// Yields size bytes of a fixed pattern in reads of at most chunk bytes; can fail
// after fail_after bytes.
class PatternSource final : public ByteSource {
 public:
  // The default fail_after is the largest size_t, so a source built without it runs to its end and
  // does not fail.
  PatternSource(size_t size, size_t chunk, size_t fail_after = SIZE_MAX) : size_(size), chunk_(chunk), fail_after_(fail_after) {}
  // Copies the smallest of the buffer, the chunk and what is left, and returns 0 once the pattern
  // has run out. The failure check comes before the copy, so a read that starts below fail_after_
  // may still run past it.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= fail_after_) return base::Error::New("source broke");
    size_t n = std::min({buf.size(), chunk_, size_ - pos_});
    for (size_t i = 0; i < n; ++i) buf[i] = Byte(pos_ + i);
    pos_ += n;
    return n;
  }
  // The product alone repeats after 256 bytes; the shifted term makes neighbouring 4 KiB blocks
  // differ too.
  static uint8_t Byte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 12)); }
  size_t pos() const { return pos_; }

 private:
  size_t size_, chunk_, fail_after_, pos_ = 0;
};

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.error().empty()) REAL_PEER_MISSING(server_.error());
    auto c = Client::New(server_.ClientOptions());
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    // The returned error converts to true when it is set, so false means the bucket was made.
    ASSERT_FALSE(client_->MakeBucket("dumps")) ;
  }
  // Declared before client_, so it is destroyed after it.
  testing::S3rver server_;
  std::shared_ptr<Client> client_;
};

TEST_F(S3ClientTest, BucketCheck) {
  auto yes = client_->BucketExists("dumps");
  ASSERT_TRUE(yes.ok()) << yes.error().message();
  EXPECT_TRUE(*yes);
  auto no = client_->BucketExists("missing");
  ASSERT_TRUE(no.ok()) << no.error().message();
  EXPECT_FALSE(*no);

  // Wrong credentials are an error, not a missing bucket.
  auto opts = server_.ClientOptions();
  opts.secretKey = "wrong-secret";
  auto bad = Client::New(opts);
  // Building a client with a wrong key succeeds; the request that follows has to fail.
  ASSERT_TRUE(bad.ok());
  auto r = (*bad)->MakeBucket("other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.message().find("wrong-secret"), std::string::npos) << r.message();
}

TEST_F(S3ClientTest, StreamedUploadInPartsIsByteExact) {
  const size_t size = 12 * 1024 * 1024 + 12345;  // three parts
  // Reads are far smaller than a part, so the client must gather many of them to fill one.
  PatternSource src(size, 70000);
  // The space, slashes and colons must lead to the same object in the upload and the download.
  std::string name = "ev 1/2024-01-01T00:00:00Z/node_sess.tdump";
  auto n = client_->PutObjectStream("dumps", name, src);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, size);
  auto got = client_->GetObject("dumps", name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), size);
  // ASSERT stops at the first wrong byte, where EXPECT could report millions.
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<uint8_t>((*got)[i]), PatternSource::Byte(i)) << i;
  EXPECT_EQ(server_.PartSizes("dumps", name), (std::vector<size_t>{kPartSize, kPartSize, size - 2 * kPartSize}));
  auto uploads = client_->ListMultipartUploads("dumps");
  ASSERT_TRUE(uploads.ok()) << uploads.error().message();
  EXPECT_TRUE(uploads->empty());
}

TEST_F(S3ClientTest, PartLimitCompletesWithoutReadingFurther) {
  auto opts = server_.ClientOptions();
  // A limit of two parts is reached with little data.
  opts.maxParts = 2;
  auto c = Client::New(opts);
  ASSERT_TRUE(c.ok());
  PatternSource src(3 * kPartSize, 1 << 20);
  auto n = (*c)->PutObjectStream("dumps", "limited", src);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2 * kPartSize);
  // The source stands exactly at the limit, so the client did not even probe for more data.
  EXPECT_EQ(src.pos(), 2 * kPartSize);
  auto got = (*c)->GetObject("dumps", "limited");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2 * kPartSize);
}

TEST_F(S3ClientTest, FailedStreamAbortsTheUpload) {
  // Breaks once 7 MiB are read, past the end of the first part, so a multipart upload is already
  // under way.
  PatternSource src(12 * 1024 * 1024, 1 << 20, 7 * 1024 * 1024);
  auto n = client_->PutObjectStream("dumps", "broken", src);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().message().find("source broke"), std::string::npos) << n.error().message();
  EXPECT_TRUE(client_->GetObject("dumps", "broken").error().Is(kNotFound));
  auto uploads = client_->ListMultipartUploads("dumps");
  ASSERT_TRUE(uploads.ok()) << uploads.error().message();
  EXPECT_TRUE(uploads->empty());

  // A missing bucket fails at the start.
  PatternSource small(10, 10);
  EXPECT_FALSE(client_->PutObjectStream("missing", "x", small).ok());
}

}  // namespace
}  // namespace s3
