/*
 * These tests cover the directory layout built under a base directory, the slot and primary rules
 * for AKAs, and an installation written to disk and read back. The first two tests work on a
 * RecConfig in memory. The last two go through testing::Installation, which creates the
 * directories and node records. The final test also loads its installation into globals such as
 * bbsCfg and checks that the earlier DataDir is back once the object is gone.
 */
#include "config/installation_layout.h"

#include <gtest/gtest.h>

#include "config/base_config.h"
#include "support/file.h"
#include "testing/installation.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

TEST(InstallationLayoutTest, EveryDirectoryUnderTheBase) {
  const auto cfg = NewBaseConfig("/srv/bbs");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DataVersion, "1.12 A44");
  EXPECT_EQ(
      BaseConfigDirs(*cfg),
      (std::vector<std::string>{"/srv/bbs/", "/srv/bbs/data/", "/srv/bbs/logs/",
                                "/srv/bbs/sema/", "/srv/bbs/inbound/",
                                "/srv/bbs/unsecure/", "/srv/bbs/outbound/"}));
  // "unsecure/" is the longest suffix: 71 + 9 characters fit, 72 do not.
  EXPECT_TRUE(NewBaseConfig("/" + std::string(69, 'a') + "/").has_value());
  EXPECT_FALSE(NewBaseConfig("/" + std::string(70, 'a') + "/").has_value());
}

TEST(InstallationLayoutTest, FirstAkaOfAZoneAndDomainIsPrimary) {
  RecConfig cfg = *NewBaseConfig("/b/");
  cfg.Aka[1] = {9, 9, 9, 0};  // a taken slot between free ones
  cfg.AkaDomain[1] = "taken";
  ASSERT_TRUE(AddBaseConfigAka(&cfg, {2, 5020, 999, 0}, "fidonet"));
  // Zone 2 and the same domain in other letters, so this one lands in slot 2, past the taken slot
  // 1, and is not primary.
  ASSERT_TRUE(AddBaseConfigAka(&cfg, {2, 5020, 1000, 0}, "FidoNet"));
  // Zone 2 again but another domain: zone and domain must both match an earlier slot to lose the
  // primary mark.
  ASSERT_TRUE(AddBaseConfigAka(&cfg, {2, 1, 1, 0}, "othernet"));
  ASSERT_TRUE(AddBaseConfigAka(&cfg, {21, 1, 100, 0}, "fsxnet"));
  EXPECT_EQ(cfg.Aka[0], (RecEchoMailAddr{2, 5020, 999, 0}));
  EXPECT_EQ(cfg.Aka[2], (RecEchoMailAddr{2, 5020, 1000, 0}));
  EXPECT_TRUE(cfg.AkaPrimary[0]);
  EXPECT_FALSE(cfg.AkaPrimary[2]);
  EXPECT_TRUE(cfg.AkaPrimary[3]);
  EXPECT_TRUE(cfg.AkaPrimary[4]);
  // Refused for its length, not for want of room: the loop below still finds free slots.
  EXPECT_FALSE(AddBaseConfigAka(&cfg, {1, 1, 1, 0}, "ninechars"));
  while (AddBaseConfigAka(&cfg, {3, 1, 1, 0}, "x")) {
  }
  EXPECT_EQ(cfg.Aka[29], (RecEchoMailAddr{3, 1, 1, 0}));
}

TEST(InstallationTest, WritesAnInstallationTheLoaderAccepts) {
  testing::Installation inst;
  inst.AddAka("2:5020/999@fidonet");
  inst.AddAka("21:1/100@fsxnet");
  inst.Write();
  for (const std::string& dir : BaseConfigDirs(inst.config())) {
    EXPECT_TRUE(DirExists(dir)) << dir;
  }
  RecConfig cfg;
  // Only BaseDir is set beforehand, so the values checked below must come from the load.
  cfg.BaseDir = inst.root();
  ASSERT_EQ(GetBaseConfiguration(false, cfg, true), 0);
  EXPECT_EQ(cfg.OutboundDir, inst.root() + "outbound/");
  EXPECT_EQ(cfg.AkaDomain[1], "fsxnet");
  EXPECT_TRUE(cfg.AkaPrimary[1]);
}

TEST(InstallationTest, NodesGetFreshIdsAndLoadIsUndone) {
  const RecConfig before = bbsCfg;
  testing::TempDir share;
  {
    // The inner scope ends the installation's life before the last check of bbsCfg.
    testing::Installation inst;
    const auto a = inst.AddNode(inst.MakeDirNode(
        "2:5020/1", share.path() + "drop", share.path() + "pickup"));
    const auto b =
        inst.AddNode(inst.MakeBinkPNode("21:1/2@fsxnet", "127.0.0.1:1"));
    EXPECT_EQ(a.RecordID, 1);
    EXPECT_EQ(b.RecordID, 2);
    EXPECT_EQ(a.DirDropPath, share.path() + "drop/");
    EXPECT_TRUE(DirExists(a.DirPickupPath));
    EXPECT_EQ(b.Domain, "fsxnet");
    ASSERT_EQ(inst.Nodes().size(), 2u);
    EXPECT_EQ(inst.Node(2).BinkPServer, "127.0.0.1:1");

    inst.Load();
    EXPECT_EQ(bbsCfg.DataDir, inst.root() + "data/");
    EXPECT_EQ(bbsCfgPath, inst.root());
    EXPECT_EQ(bbsCfgStatus, 0);
    RecEchoMailNode found;
    EXPECT_TRUE(GetNodeByAddress("21:1/2", found, true, -1));
  }
  EXPECT_EQ(bbsCfg.DataDir, before.DataDir);
}

}  // namespace
}  // namespace wavecall
