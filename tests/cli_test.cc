#include <gtest/gtest.h>

#include "testing/process.h"

namespace wavecall {
namespace {

TEST(Cli, BinaryRuns) {
  const auto r = testing::RunProcess({WAVECALL_BIN});
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace wavecall
