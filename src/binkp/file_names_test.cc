/*
 * Pins down the wire escapes of file names and the names built for partial and renamed files.
 * Restoring is driven by a table of wire and expected forms, including malformed escapes that must
 * stay as they are.
 */
#include "binkp/file_names.h"

#include <gtest/gtest.h>

namespace wavecall {
namespace {

TEST(FileNamesTest, EscapeAndRestore) {
  struct Case {
    const char* wire;
    const char* restored;
  } const cases[] = {
      {"a\\20b.pkt", "a b.pkt"},
      {"x\\5c41", "xA"},           // a decoded backslash starts an escape
      {"plain.zip", "plain.zip"},  // nothing to do
      {"a\\zz", "a\\zz"},          // not an escape: stays
      {"a\\2", "a\\2"},            // too short: stays
      {"end\\", "end\\"},
      {"a\\zz\\41", "a\\zzA"},
      {"\\2E\\2E", ".."},
      {"two\\20\\20sp", "two  sp"},
      {"h\\x20sp.txt", "h sp.txt"},  // binkd's form of the escape
      {"a\\x2", "a\\x2"},            // too short: stays
      {"a\\xzz", "a\\xzz"},
  };
  // In "x\5c41" the first pass turns \5c into a backslash, leaving "x\41", and the next pass turns
  // that into "xA".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(RestoreFilename(c.wire), c.restored);
  }
  EXPECT_EQ(EscapeFilename("a b.pkt"), "a\\20b.pkt");
  EXPECT_EQ(EscapeFilename("ab.pkt"), "ab.pkt");
  EXPECT_EQ(RestoreFilename(EscapeFilename(" lead and trail ")),
            " lead and trail ");
}

TEST(FileNamesTest, PartialAndRenamedNames) {
  const std::string p = PartialFileName("0000abcd.pkt", 100, 1700000000);
  // The key, a dash, "100", a dash, ten digits of time and the seven characters of ".wcpart".
  EXPECT_EQ(p.size(), 16 + 1 + 3 + 1 + 10 + 7u);
  EXPECT_EQ(p.substr(16), "-100-1700000000.wcpart");
  EXPECT_EQ(PartialFileName("0000abcd.pkt", 100, 1700000000), p);
  EXPECT_NE(PartialFileName("0000abce.pkt", 100, 1700000000).substr(0, 16),
            p.substr(0, 16));
  EXPECT_EQ(PartialFilePattern("0000abcd.pkt"), p.substr(0, 16) + "-*.wcpart");

  EXPECT_EQ(RenamedFileName("name.ext", 1), "name.1.ext");
  EXPECT_EQ(RenamedFileName("a.b.tic", 2), "a.b.2.tic");
  // Without an extension the name still ends in the second dot.
  EXPECT_EQ(RenamedFileName("noext", 1), "noext.1.");
}

}  // namespace
}  // namespace wavecall
