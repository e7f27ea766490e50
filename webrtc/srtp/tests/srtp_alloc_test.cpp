// A packet costs no heap allocation, neither ours nor OpenSSL's, once its
// stream exists. Its own binary: it replaces the global operator new and hooks
// OpenSSL's allocator before anything else can allocate through it.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "webrtc/srtp/srtp_session.h"

namespace {

std::atomic<uint64_t> g_news{0};
std::atomic<uint64_t> g_openssl{0};

void* CountedMalloc(size_t n, const char*, int) {
  g_openssl.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  g_openssl.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void Free(void* p, const char*, int) { std::free(p); }

// Must run before the first OpenSSL allocation, which is why it is a static.
const bool g_hooked = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, Free) == 1;

}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that
// through the operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace srtp {
namespace {

TEST(SrtpAllocations, NoneForAProtectedOrUnprotectedPacket) {
  ASSERT_TRUE(g_hooked) << "OpenSSL allocated before the hook";
  for (Profile profile : {Profile::kAeadAes128Gcm, Profile::kAeadAes256Gcm, Profile::kAes128CmHmacSha1_80,
                          Profile::kAes128CmHmacSha1_32}) {
    SCOPED_TRACE(ToString(profile));
    std::vector<uint8_t> key(MasterKeyLength(profile) + MasterSaltLength(profile), 0x42);
    SessionConfig config;
    config.profile = profile;
    config.direction = Direction::kOutbound;
    ASSERT_TRUE(config.master.Assign(std::span(key).first(MasterKeyLength(profile)),
                                     std::span(key).subspan(MasterKeyLength(profile))));
    auto out = NewSrtpSession(config);
    config.direction = Direction::kInbound;
    auto in = NewSrtpSession(config);
    ASSERT_TRUE(out.ok() && in.ok());
    EXPECT_GT(g_openssl.load(), 0u) << "making the contexts allocates, so the hook counts";

    std::vector<uint8_t> buffer(1200 + kMaxTrailerLength);
    auto run = [&](uint32_t ssrc, int from, int to) {
      for (int i = from; i < to; ++i) {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        const auto seq_hi = static_cast<uint8_t>(i >> 8), seq_lo = static_cast<uint8_t>(i);
        const uint8_t header[12] = {0x80, 96, seq_hi, seq_lo, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(ssrc)};
        std::copy(std::begin(header), std::end(header), buffer.begin());
        size_t length = 1200;
        ASSERT_EQ((*out)->ProtectRtp(buffer, length), Status::kOk);
        ASSERT_EQ((*in)->UnprotectRtp(buffer, length), Status::kOk);
        const uint8_t rtcp[8] = {0x80, 201, 0, 1, 0, 0, 0, static_cast<uint8_t>(ssrc)};
        std::copy(std::begin(rtcp), std::end(rtcp), buffer.begin());
        length = 8;
        ASSERT_EQ((*out)->ProtectRtcp(buffer, length), Status::kOk);
        ASSERT_EQ((*in)->UnprotectRtcp(buffer, length), Status::kOk);
        // A refused packet costs nothing either.
        length = 10;
        ASSERT_EQ((*in)->UnprotectRtp(buffer, length), Status::kBadParam);
      }
    };
    run(1, 0, 1);  // the streams are made here
    run(2, 0, 1);
    const uint64_t news = g_news.load(), openssl = g_openssl.load();
    run(1, 1, 500);
    run(2, 1, 500);
    EXPECT_EQ(g_news.load() - news, 0u) << "operator new per packet";
    EXPECT_EQ(g_openssl.load() - openssl, 0u) << "OpenSSL allocations per packet";
  }
}

}  // namespace
}  // namespace srtp
