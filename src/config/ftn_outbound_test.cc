/*
 * Checks how a node's address and domain become outbound directory and flow names, how packet
 * names follow the clock, and how the last character of a bundle extension is stepped. Expected
 * names are literals, so a change of hex width, letter case or cycle order fails here. Only the
 * directory test needs the fixture, which sets the global bbsCfg and restores it afterwards.
 */
#include "config/ftn_outbound.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/base_config.h"
#include "config/echo_node.h"
#include "support/str.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::TempDir;
using testing::WriteFile;

class FtnOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = bbsCfg;
    bbsCfg = RecConfig{};
    bbsCfg.OutboundDir = "/bbs/echomail/out/";
    // The one primary network is zone 2 with fidonet; other pairs go to a sibling directory, even
    // zone 2 with another domain.
    bbsCfg.Aka[0] = {2, 5020, 999, 0};
    bbsCfg.AkaDomain[0] = "fidonet";
    bbsCfg.AkaPrimary[0] = true;
  }
  void TearDown() override { bbsCfg = saved_; }

  RecConfig saved_;
};

// Net 5020 is 0x139c and node 1234 is 0x04d2, giving 139c04d2. Zone 6844 is 0x1abc, of which three
// digits keep only "abc".
TEST_F(FtnOutboundTest, OutPathAndFlowName) {
  struct Case {
    RecEchoMailAddr addr;
    const char* domain;
    const char* dir;
    const char* flow;
  } cases[] = {
      {{2, 5020, 1234, 0}, "fidonet", "/bbs/echomail/out/", "139c04d2"},
      {{2, 5020, 1234, 7},
       "FidoNet",
       "/bbs/echomail/out/139c04d2.pnt/",
       "00000007"},
      {{21, 1, 100, 0}, "Othernet", "/bbs/echomail/othernet.015/", "00010064"},
      {{21, 1, 100, 0}, "OTHERNET", "/bbs/echomail/othernet.015/", "00010064"},
      {{2, 1, 1, 0}, "othernet", "/bbs/echomail/othernet.002/", "00010001"},
      {{6844, 1, 1, 0}, "big", "/bbs/echomail/big.abc/", "00010001"},
      {{3, 65535, 65535, 1},
       "x",
       "/bbs/echomail/x.003/ffffffff.pnt/",
       "00000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Addr2Str(c.addr, true) + "@" + c.domain);
    RecEchoMailNode n;
    n.Address = c.addr;
    n.Domain = c.domain;
    EXPECT_EQ(GetFTNOutPath(n), c.dir);
    EXPECT_EQ(GetFTNFlowName(c.addr), c.flow);
  }
}

// Day 5 at 10:20:30.45 is second 37230, so the value is 50000000 + 3723000 + 45 = 53723045, or
// 0x0333bfa5.
TEST(FtnPktNameTest, ValueLayout) {
  EXPECT_EQ(StrI2H(FTNPktValue(5, 10, 20, 30, 45), 8), "0333bfa5");
  EXPECT_EQ(StrI2H(FTNPktValue(31, 23, 59, 59, 99), 8), "12fe0f7f");
}

TEST(FtnPktNameTest, NamesNeverRepeatAndAreHexOfAMoment) {
  std::set<std::string> names;
  std::string last;
  // Calls this close together share hundredths, which exercises the step to one above the last
  // value.
  for (int i = 0; i < 500; ++i) {
    const std::string name = GetFTNPktName();
    ASSERT_EQ(name.size(), 8u);
    ASSERT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_GT(name, last);  // same width, so text order is value order
    names.insert(name);
    last = name;
  }
  EXPECT_EQ(names.size(), 500u);
  // A value of at most day 31 and the day's last hundredth, or barely past.
  EXPECT_LE(StrH2I(last), 0x12fe0f7f + 500);
}

// Stepping never looks at the disk. A last character outside 0-9 and a-z counts as 0, so "#"
// becomes 1.
TEST(FtnBundleExtTest, NextOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/out/0333bfa5.we9", "/out/0333bfa5.wea"},
      {"/out/0333bfa5.tuy", "/out/0333bfa5.tu0"},
      {"/out/0333bfa5.tuz", "/out/0333bfa5.tu0"},
      {"/out/0333bfa5.MO3", "/out/0333bfa5.mo4"},
      {"/out/0333bfa5.pk#", "/out/0333bfa5.pk1"},
      {"/in/file", "/in/file1"},
      {"/srv/node.Drop/README", "/srv/node.Drop/README1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetFTNBundleExt(true, c.in), c.out);
  }
}

TEST(FtnBundleExtTest, FirstFreeName) {
  TempDir dir;
  const std::string& d = dir.path();
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    const char* free;
  } cases[] = {
      {"a.pkt", {"a.pkt"}, "a.pku"},
      {"b.pkt", {}, "b.pkt"},
      {"c.mo0", {"c.mo0", "c.mo1", "c.mo2", "c.mo3"}, "c.mo4"},
      {"d.pky", {"d.pky"}, "d.pk0"},
      {"e.PKT", {}, "e.pkt"},
      {"file", {}, "file0"},
      {"g.suz", {"g.suz"}, "g.su0"},
      {"drop.D/README", {}, "drop.D/README0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory, so each uses a base name of its own.
    for (const std::string& e : c.existing) WriteFile(d + e, "x");
    EXPECT_EQ(GetFTNBundleExt(false, d + c.name), d + c.free);
  }

  // Every name of the cycle taken: the one ending in "z".
  const std::string cycle = "0123456789abcdefghijklmnopqrstuvwxy";
  // Starting at 5, the search wraps from y to 0 and stops on returning to 5.
  for (char ch : cycle) WriteFile(d + "full.su" + ch, "x");
  EXPECT_EQ(GetFTNBundleExt(false, d + "full.su5"), d + "full.suz");
  // Starting at "z" with "z" and the whole cycle taken terminates too.
  WriteFile(d + "full.suz", "x");
  // The result exists already, so callers cannot take the returned name as free.
  EXPECT_EQ(GetFTNBundleExt(false, d + "full.suz"), d + "full.suz");
}

}  // namespace
}  // namespace wavecall
