#include "app/search_command.h"

#include <string>

#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "nodelist/nodelist_search.h"
#include "support/str.h"

namespace wavecall {
namespace {

// clang-format off
constexpr char kHeader[] = "Address       BBS Name                Location          Sysop               NET";
constexpr char kRule[]   = "------------- ----------------------- ----------------- ------------------- ---";
// clang-format on

}  // namespace

void SearchNodelist(const std::string& SearchText) {
  TNodeListSearch search;
  search.CheckIBN = true;
  // A missing list or an empty text simply finds nothing.
  search.ResetSearch(bbsCfg.DataDir + "nodelist.txt",
                     SearchText.substr(0, kShortTextMax));

  int count = 0;
  RecNodeSearch rec;
  std::string line;  // one buffer for every line of a long listing
  while (search.FindNext(rec)) {
    if (rec.Address.Net == 0) continue;
    if (++count == 1) {
      ConsoleLine(kHeader);
      ConsoleLine(kRule);
    }
    line.clear();
    StrAppendPadR(line, Addr2Str(rec.Address, /*WithPoint=*/true), 14, ' ');
    StrAppendPadR(line, rec.BBSName, 23, ' ');
    line += ' ';
    StrAppendPadR(line, rec.Location, 17, ' ');
    line += ' ';
    StrAppendPadR(line, rec.Sysop, 19, ' ');
    line += rec.Host.empty() ? "  NO" : " YES";
    ConsoleLine(line);
  }
  if (count > 0) ConsoleLine("");
  ConsoleLine("Listed " + StrI2S(count) + " result(s)");
}

}  // namespace wavecall
