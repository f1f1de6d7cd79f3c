/*
 * Checks the decoding, encoding and lookup of velmor.dat against a record laid out by hand with
 * plain numeric offsets, so a wrong constant in the format header shows up instead of cancelling
 * out between encoder and decoder. HandConfig builds that record, and PutText varies single fields
 * of it. The first two tests work on bytes in memory. The others write files into temporary
 * directories and call GetBaseConfiguration, telling by SystemName or bbsCfgPath which file was
 * read. They depend on the process's current directory and environment, which the fixture saves
 * and restores.
 */
#include "config/base_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::TempDir;
using testing::WriteFile;

using Bytes = std::vector<uint8_t>;

// Checks no bounds: the text must be under 256 characters and fit in `b`. A shorter text leaves
// the old tail in place: "here" over "Velmor Test BBS" sets the length to 4 and leaves "or Test
// BBS" behind it.
void PutText(Bytes& b, std::size_t offset, const std::string& s) {
  b[offset] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(offset) + 1);
}

// Goes by the length byte alone, without the field codec, so it shows what the encoder really
// stored.
std::string TextAt(const uint8_t* b, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(b + offset + 1), b[offset]);
}

// A configuration written by hand from the offset table, every other byte
// 0xAB.
Bytes HandConfig(const std::string& version = "1.12 A44") {
  // A non-zero filler makes it visible when the encoder clears bytes it should carry over.
  Bytes b(5282, 0xAB);
  PutText(b, 0, version);
  PutText(b, 17, "/bbs/");
  PutText(b, 98, "/bbs/data/");
  PutText(b, 179, "/bbs/logs/");
  PutText(b, 584, "/bbs/sema/");
  PutText(b, 665, "/bbs/in/");
  PutText(b, 908, "/bbs/echomail/out/");
  PutText(b, 989, "Velmor Test BBS");
  PutText(b, 1020, "Sysop Name");
  // Aka slot 1: 2:5020/999, slot 30: 21:1/100.5
  const uint8_t aka1[] = {2, 0, 0x9c, 0x13, 0xe7, 0x03, 0, 0};
  // Little-endian words: 0x9c 0x13 is 0x139c = 5020, and 0xe7 0x03 is 999.
  std::copy(std::begin(aka1), std::end(aka1), b.begin() + 2316);
  const uint8_t aka30[] = {21, 0, 1, 0, 100, 0, 5, 0};
  // Element 29 starts at 2316 + 232 = 2548 and ends at 2555, right before the primary flags.
  std::copy(std::begin(aka30), std::end(aka30), b.begin() + 2316 + 8 * 29);
  b[2556] = 1;
  b[2556 + 1] = 0;
  b[2556 + 29] = 7;  // any non-zero byte is true
  PutText(b, 2796, "fidonet");
  PutText(b, 2796 + 9 * 29, "fsxnet");
  PutText(b, 4646, "/bbs/unsecure/");
  return b;
}

// Elements 0 and 29 are both checked because a wrong element size would still pass at element 0.
TEST(BaseConfigTest, DecodesEveryFieldAtItsOffset) {
  const Bytes b = HandConfig();
  const RecConfig c = DecodeConfig(b.data());
  EXPECT_EQ(c.DataVersion, "1.12 A44");
  EXPECT_EQ(c.BaseDir, "/bbs/");
  EXPECT_EQ(c.DataDir, "/bbs/data/");
  EXPECT_EQ(c.LogDir, "/bbs/logs/");
  EXPECT_EQ(c.SemaphoreDir, "/bbs/sema/");
  EXPECT_EQ(c.InboundDir, "/bbs/in/");
  EXPECT_EQ(c.OutboundDir, "/bbs/echomail/out/");
  EXPECT_EQ(c.SystemName, "Velmor Test BBS");
  EXPECT_EQ(c.OperatorName, "Sysop Name");
  EXPECT_EQ(c.Aka[0], (RecEchoMailAddr{2, 5020, 999, 0}));
  EXPECT_EQ(c.Aka[29], (RecEchoMailAddr{21, 1, 100, 5}));
  EXPECT_TRUE(c.AkaPrimary[0]);
  EXPECT_FALSE(c.AkaPrimary[1]);
  EXPECT_TRUE(c.AkaPrimary[29]);
  EXPECT_EQ(c.AkaDomain[0], "fidonet");
  EXPECT_EQ(c.AkaDomain[29], "fsxnet");
  EXPECT_EQ(c.UnsecureInboundDir, "/bbs/unsecure/");
}

// The unchanged round trip must also keep the flag byte 7 of slot 30, which would be lost if true
// were simply written as 1.
TEST(BaseConfigTest, EncodesAtTheOffsetsAndKeepsOtherBytes) {
  const Bytes before = HandConfig();
  RecConfig c = DecodeConfig(before.data());
  const auto same = EncodeConfig(c);
  EXPECT_EQ(Bytes(same.begin(), same.end()), before);

  c.OutboundDir = "/o/";
  // Each word has two different bytes, so a swapped byte order would fail the comparison at 2316 +
  // 8 = 2324.
  c.Aka[1] = {1, 0x0203, 0x0405, 0};
  c.AkaPrimary[1] = true;
  c.AkaDomain[1] = "x";
  c.UnsecureInboundDir = "/u/";
  const auto b = EncodeConfig(c);
  const uint8_t* p = b.data();
  EXPECT_EQ(TextAt(p, 908), "/o/");
  EXPECT_EQ(Bytes(p + 2324, p + 2332), (Bytes{1, 0, 3, 2, 5, 4, 0, 0}));
  EXPECT_EQ(p[2557], 1);
  EXPECT_EQ(TextAt(p, 2805), "x");
  EXPECT_EQ(TextAt(p, 4646), "/u/");
  // Untouched: the byte after DataVersion, one between Aka and AkaPrimary
  // tables, and the last byte.
  EXPECT_EQ(p[9], 0xAB);
  // The primary flags end at 2585 and the domains start at 2796, so 2600 belongs to no decoded
  // field.
  EXPECT_EQ(p[2600], 0xAB);
  EXPECT_EQ(p[5281], 0xAB);
}

// Runs each case in a fresh current directory and environment.
class GetBaseConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
    if (const char* v = std::getenv("velmorbbs")) old_env_ = v;
    // Kept apart from the value, since a variable set to "" must be restored as set and not
    // removed.
    had_env_ = std::getenv("velmorbbs") != nullptr;
    unsetenv("velmorbbs");
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
  }
  // Leaves the temporary directory before the fixture's members are destroyed, and clears the
  // global path so that no test sees the one before it.
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    if (had_env_) {
      setenv("velmorbbs", old_env_.c_str(), 1);
    } else {
      unsetenv("velmorbbs");
    }
    bbsCfgPath.clear();
  }

  static void WriteConfig(const std::string& path, const Bytes& b) {
    WriteFile(path, std::string(b.begin(), b.end()));
  }

  // Both paths end with a separator: the tests append the file name directly.
  TempDir cwd_;
  TempDir other_;
  std::string old_cwd_;
  std::string old_env_;
  bool had_env_ = false;
};

TEST_F(GetBaseConfigurationTest, CurrentDirectoryWinsOverTheEnvironment) {
  Bytes here = HandConfig();
  PutText(here, 989, "here");
  Bytes there = HandConfig();
  PutText(there, 989, "there");
  WriteConfig(cwd_.path() + "velmor.dat", here);
  WriteConfig(other_.path() + "velmor.dat", there);
  setenv("velmorbbs", other_.path().c_str(), 1);
  RecConfig cfg;
  EXPECT_EQ(GetBaseConfiguration(true, cfg, false), 0);
  EXPECT_EQ(cfg.SystemName, "here");
  // The expected path comes from getcwd, which resolves symbolic links, and so may differ from
  // cwd_.path().
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(bbsCfgPath, std::string(buf) + "/");
}

TEST_F(GetBaseConfigurationTest, EnvironmentWithoutSeparatorGetsOne) {
  WriteConfig(other_.path() + "velmor.dat", HandConfig());
  std::string dir = other_.path();
  dir.pop_back();
  setenv("velmorbbs", dir.c_str(), 1);
  RecConfig cfg;
  EXPECT_EQ(GetBaseConfiguration(true, cfg, false), 0);
  EXPECT_EQ(bbsCfgPath, other_.path());
  EXPECT_EQ(cfg.DataDir, "/bbs/data/");

  // Without UseEnvironment the variable is not looked at.
  RecConfig unused;
  // The failed lookup must also clear the path left by the successful call above.
  EXPECT_EQ(GetBaseConfiguration(false, unused, false), 1);
  EXPECT_EQ(bbsCfgPath, "");
}

TEST_F(GetBaseConfigurationTest, NothingFoundLeavesTheRecordAlone) {
  // A variable that is set but empty counts as naming no directory.
  setenv("velmorbbs", "", 1);
  RecConfig cfg;
  cfg.SystemName = "kept";
  EXPECT_EQ(GetBaseConfiguration(true, cfg, false), 1);
  EXPECT_EQ(cfg.SystemName, "kept");
  EXPECT_EQ(bbsCfgPath, "");
}

TEST_F(GetBaseConfigurationTest, VersionMustMatchExactly) {
  struct Case {
    std::string version;
    uint8_t result;
  } cases[] = {{"1.12 A44", 0},
               {"1.12 a44", 2},
               {"1.12 A4", 2},
               {"1.12 A45", 2},
               {"", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    WriteConfig(cwd_.path() + "velmor.dat", HandConfig(c.version));
    RecConfig cfg;
    EXPECT_EQ(GetBaseConfiguration(true, cfg, false), c.result);
    // The record is filled in even when its version is refused with 2.
    EXPECT_EQ(cfg.DataVersion, c.version);
  }
}

// 120 bytes hold DataDir whole (98 to 108) but end long before OutboundDir at 908, which therefore
// keeps the caller's value.
TEST_F(GetBaseConfigurationTest, ShortFileIsJudgedByItsVersion) {
  const Bytes full = HandConfig();
  WriteConfig(cwd_.path() + "velmor.dat",
              Bytes(full.begin(), full.begin() + 120));
  RecConfig cfg;
  cfg.OutboundDir = "/kept/";
  EXPECT_EQ(GetBaseConfiguration(true, cfg, false), 0);
  EXPECT_EQ(cfg.DataDir, "/bbs/data/");
  EXPECT_EQ(cfg.OutboundDir, "/kept/");
}

// The file in the current directory has another SystemName and must be passed over.
TEST_F(GetBaseConfigurationTest, FromBaseDirRereadsFromTheRecordsBaseDir) {
  Bytes there = HandConfig();
  PutText(there, 989, "there");
  WriteConfig(other_.path() + "velmor.dat", there);
  WriteConfig(cwd_.path() + "velmor.dat", HandConfig());
  RecConfig cfg;
  cfg.BaseDir = other_.path();
  EXPECT_EQ(GetBaseConfiguration(false, cfg, true), 0);
  EXPECT_EQ(bbsCfgPath, other_.path());
  EXPECT_EQ(cfg.SystemName, "there");
}

}  // namespace
}  // namespace wavecall
