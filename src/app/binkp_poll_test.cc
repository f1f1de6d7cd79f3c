/*
 * Checks how a server setting splits into host and port, and how address family numbers are named,
 * through tables of literal expectations without any network.
 */
#include "app/binkp_poll.h"

#include <gtest/gtest.h>

namespace wavecall {
namespace {

// A port is cut to 16 bits before zero is replaced by the default: 70000 becomes 70000 - 65536 =
// 4464 and is kept, while "junk" falls back to 24554.
TEST(BinkPPollTest, SplitServer) {
  struct Case {
    const char* server;
    const char* host;
    uint16_t port;
  } const cases[] = {
      {"binkp.example.org", "binkp.example.org", 24554},
      {"binkp.example.org:0", "binkp.example.org", 24554},
      {"binkp.example.org:", "binkp.example.org", 24554},
      {"binkp.example.org:2000", "binkp.example.org", 2000},
      {"10.0.0.1:24555", "10.0.0.1", 24555},
      {"host:70000", "host", 70000 & 0xffff},  // taken as 16 bits
      {"host:junk", "host", 24554},
      {"[::1]:2000", "::1", 2000},
      {"[::1]", "::1", 24554},
      {"[fe80::1%lo]:", "fe80::1%lo", 24554},
      {"2001:db8::1", "2001:db8::1", 24554},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const BinkPHostPort hp = SplitBinkPServer(c.server);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(BinkPPollTest, FamilyNames) {
  EXPECT_EQ(BinkPFamilyName(0), "IPV4");
  EXPECT_EQ(BinkPFamilyName(1), "IPV6");
  EXPECT_EQ(BinkPFamilyName(2), "IPV4+IPV6");
  EXPECT_EQ(BinkPFamilyName(3), "IPV6+IPV4");
  // The first value out of range and the largest a uint8_t holds.
  EXPECT_EQ(BinkPFamilyName(4), "IPV4+IPV6");
  EXPECT_EQ(BinkPFamilyName(255), "IPV4+IPV6");
}

}  // namespace
}  // namespace wavecall
