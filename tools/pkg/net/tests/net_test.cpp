#include "tools/pkg/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace net {
namespace {

TEST(NetAddrOfInterfaceTest, LoopbackHasItsAddressFirst) {
  auto addr = NetAddrOfInterface("lo");
  ASSERT_TRUE(addr.ok()) << addr.error().message();
  EXPECT_EQ(*addr, "127.0.0.1");
}

TEST(NetAddrOfInterfaceTest, EveryAddressIsPlainText) {
  // The failing lookup is the loop's only exit, and i then equals the number of addresses found.
  for (size_t i = 0;; ++i) {
    auto addr = NetAddrOfInterface("lo", i);
    if (!addr.ok()) {
      EXPECT_EQ(addr.error().message(), "no ipv4 found on lo interface");
      EXPECT_GE(i, 1u);
      break;
    }
    unsigned char buf[16];
    EXPECT_TRUE(inet_pton(AF_INET, addr->c_str(), buf) == 1 || inet_pton(AF_INET6, addr->c_str(), buf) == 1)
        << *addr;
  }
}

TEST(NetAddrOfInterfaceTest, UnknownInterface) {
  // "l" is a prefix of lo, so it would catch a lookup that matched only part of a name.
  for (const char* name : {"no-such-if0", "", "l"}) {
    auto addr = NetAddrOfInterface(name);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().message(), fmt::format("no ipv4 found on {} interface", name));
  }
}

}  // namespace
}  // namespace net
