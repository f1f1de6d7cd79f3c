// SEARCH through the real binary: the table it prints for address patterns,
// texts and points, and the single summary line when nothing is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sample_nodelist.h"
#include "testing/temp_dir.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using testing::kSampleNodelist;
using testing::WriteFile;

constexpr char kHeader[] =
    "Address       BBS Name                Location          Sysop             "
    "  NET\n"
    "------------- ----------------------- ----------------- "
    "------------------- ---\n";

// What start-up prints before and after every command.
constexpr char kBanner[] = "\nWAVECALL Version 1.12 A45 2020/02/18\n\n";

class SearchCommandTest : public ::testing::Test {
 protected:
  SearchCommandTest() { inst_.Write(); }

  void WriteNodelist(const std::string& text) {
    WriteFile(inst_.config().DataDir + "nodelist.txt", text);
  }

  // The console output of "wavecall SEARCH args...".
  std::string Search(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"SEARCH"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = e2e::RunWavecall(inst_, argv);
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  }

  testing::Installation inst_;
};

TEST_F(SearchCommandTest, ListsMatchesAsATable) {
  WriteNodelist(kSampleNodelist);
  const struct {
    const char* text;
    std::string rows;
    int count;
  } cases[] = {
      // Every entry of the zone, the zone line and hosts included; cut
      // names; YES for an INA or IBN host.
      {"1:*/*",
       "1:1/0         North America           Springfield IL    Zed Keeper     "
       "     YES\n"
       "1:10/0        Western Region          Bakersfield CA    Rex Region     "
       "     YES\n"
       "1:103/0       Net 103 Host            Fresno CA         Hank Host      "
       "     YES\n"
       "1:103/100     Valley Hub              Clovis CA         Hubert Smith   "
       "     YES\n"
       "1:103/1       Sunny Side BBS          Fresno CA         Ann Sysop      "
       "     YES\n"
       "1:103/2       Private Place           Madera CA         Pat Private    "
       "      NO\n"
       "1:103/3       Held Board              Visalia CA        Holly Hold     "
       "      NO\n"
       "1:103/4       Down Under              Tulare CA         Dan Down       "
       "      NO\n"
       "1:103/5       Board Name Of Thirty Tw Fresno Metropolit Samuel "
       "Longname Sys YES\n",
       9},
      // A text, in any case; the entry before the first zone line has net 0
      // and is passed over.
      {"sysop",
       "1:103/1       Sunny Side BBS          Fresno CA         Ann Sysop      "
       "     YES\n"
       "1:103/5       Board Name Of Thirty Tw Fresno Metropolit Samuel "
       "Longname Sys YES\n"
       "2:240/1       Spree BBS               Berlin            Greta Sysop    "
       "     YES\n"
       "2:240/34567   Big Number              Potsdam           Max Sysop      "
       "      NO\n",
       4},
      // A point: a 14-character address runs into the system name.
      {"1:103/100.1234",
       "1:103/100.1234Valley Hub              Clovis CA         Hubert Smith   "
       "     YES\n",
       1},
      {"Sunny Side",
       "1:103/1       Sunny Side BBS          Fresno CA         Ann Sysop      "
       "     YES\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Search({c.text}), std::string(kBanner) + kHeader + c.rows +
                                    "\nListed " + std::to_string(c.count) +
                                    " result(s)\n\n");
  }
}

TEST_F(SearchCommandTest, NothingFoundIsOneLine) {
  const std::string none = std::string(kBanner) + "Listed 0 result(s)\n\n";
  EXPECT_EQ(Search({"1:*/*"}), none);  // no nodelist
  WriteNodelist(kSampleNodelist);
  const std::vector<std::vector<std::string>> cases = {
      {"3:*/*"}, {"nowhere"}, {"early"}, {"1:103/345678"}, {"  "}, {}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0]);
    EXPECT_EQ(Search(args), none);
  }
  // Only the start-up line reaches the log.
  EXPECT_FALSE(e2e::LogMessages(inst_).empty());
  for (const std::string& message : e2e::LogMessages(inst_)) {
    EXPECT_EQ(message, "WAVECALL Version 1.12 A45 2020/02/18");
  }
}

}  // namespace
}  // namespace wavecall
