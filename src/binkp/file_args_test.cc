/*
 * Checks parsing and replying together: a table runs ParseFileArgs with and without an offset
 * word, and a second test feeds a parsed result to ReplyArgs. The rejected rows cover missing
 * words, bad numbers, a negative size and an offset below -1.
 */
#include "binkp/file_args.h"

#include <gtest/gtest.h>

namespace wavecall {
namespace {

TEST(FileArgsTest, ParsesTheWordsOfFileCommands) {
  struct Case {
    const char* text;
    bool with_offset;
    bool ok;
    const char* name;
    int64_t size, time, offset;
  } const cases[] = {
      {"a.pkt 10 1700000000 0", true, true, "a.pkt", 10, 1700000000, 0},
      {"a.pkt 10 1700000000 -1", true, true, "a.pkt", 10, 1700000000, -1},
      {"a\\20b.zip 0 5", false, true, "a b.zip", 0, 5, 0},
      {"a\\x20b.zip 3 +5", false, true, "a b.zip", 3, 5, 0},
      {"a.pkt  10  7 ", false, true, "a.pkt", 10, 7, 0},
      {"a.pkt 10 7 0 extra words", true, true, "a.pkt", 10, 7, 0},
      {"a.pkt 10", false, false, "", 0, 0, 0},
      {"a.pkt 10 7", true, false, "", 0, 0, 0},
      {"a.pkt -1 7", false, false, "", 0, 0, 0},
      {"a.pkt 10 7 -2", true, false, "", 0, 0, 0},
      {"a.pkt x 7", false, false, "", 0, 0, 0},
      {"a.pkt 10 7x", false, false, "", 0, 0, 0},
      {"a.pkt + 7", false, false, "", 0, 0, 0},
      {"a.pkt 99999999999999999999 7", false, false, "", 0, 0, 0},
      {"", false, false, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto args = ParseFileArgs(c.text, c.with_offset);
    // ASSERT rather than EXPECT, since the lines below dereference args and must not run on an
    // empty result.
    ASSERT_EQ(args.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(args->name, c.name);
    EXPECT_EQ(args->size, c.size);
    EXPECT_EQ(args->time, c.time);
    EXPECT_EQ(args->offset, c.offset);
  }
}

TEST(FileArgsTest, ReplyKeepsTheWireWord) {
  // The escaped space must survive into the reply: the restored "a b.zip" would read as two words
  // there. The offset 0 is dropped.
  const auto args = ParseFileArgs("a\\x20b.zip 3 5 0", true);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->word, "a\\x20b.zip");
  EXPECT_EQ(ReplyArgs(*args), "a\\x20b.zip 3 5");
}

}  // namespace
}  // namespace wavecall
