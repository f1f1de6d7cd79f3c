#include "nodelist/nodelist_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sample_nodelist.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::kSampleNodelist;
using testing::TempDir;
using testing::WriteFile;

std::string Text(const RecEchoMailAddr& a) { return Addr2Str(a, true); }

class NodelistSearchTest : public ::testing::Test {
 protected:
  NodelistSearchTest() : path_(dir_.path() + "nodelist.txt") {
    WriteFile(path_, kSampleNodelist);
  }

  // Every match of `text`, in file order.
  std::vector<RecNodeSearch> Search(const std::string& text,
                                    bool check_ibn = true) {
    TNodeListSearch search;
    search.CheckIBN = check_ibn;
    std::vector<RecNodeSearch> found;
    if (!search.ResetSearch(path_, text)) return found;
    RecNodeSearch rec;
    while (found.size() < 10000 && search.FindNext(rec)) found.push_back(rec);
    return found;
  }

  std::vector<std::string> Addresses(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& rec : Search(text)) out.push_back(Text(rec.Address));
    return out;
  }

  TempDir dir_;
  std::string path_;
};

using Strings = std::vector<std::string>;

TEST_F(NodelistSearchTest, AddressPatterns) {
  const struct {
    const char* text;
    Strings want;
  } cases[] = {
      {"1:103/*",
       {"1:103/0", "1:103/100", "1:103/1", "1:103/2", "1:103/3", "1:103/4",
        "1:103/5"}},
      {"1:103/?",
       {"1:103/0", "1:103/100", "1:103/1", "1:103/2", "1:103/3", "1:103/4",
        "1:103/5"}},
      {"2:*/*",
       {"2:2/0", "2:24/0", "2:240/0", "2:240/1", "2:240/100", "2:240/34567"}},
      {"*:*/100", {"1:103/100", "2:240/100"}},
      {"?:10/0", {"1:10/0"}},
      {"1:103/3", {"1:103/3"}},
      {" 2:240/1 ", {"2:240/1"}},
      {"2:240/1.7", {"2:240/1.7"}},
      {"2:240/1.7.9", {"2:240/1.7"}},
      {"2:240/34567", {"2:240/34567"}},
      {"3:*/*", {}},
      {"2:240/2", {}},
      // A part is a number or a lone wildcard; "1?" reads as 0.
      {"1:1?/*", {}},
      // Longer than the five characters of a part: never matched by a cut.
      {"2:240/345678", {}},
      {"2:240/34567.123456", {}},
      // A negative number is no wildcard, and a point beyond 16 bits is not
      // taken for another.
      {"-1:103/1", {}},
      {"1:-5/1", {}},
      {"1:103/-1", {}},
      {"2:240/1.70000", {}},
      {"2:240/1.-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Addresses(c.text), c.want);
  }
}

TEST_F(NodelistSearchTest, TextSearch) {
  const struct {
    const char* text;
    Strings want;
  } cases[] = {
      // Names, location, phone and host, in any letter case.
      {"sysop", {"0:0/9", "1:103/1", "1:103/5", "2:240/1", "2:240/34567"}},
      {"BERLIN", {"2:24/0", "2:240/0", "2:240/1", "2:240/100"}},
      {"559-555-0003", {"1:103/3"}},
      {"r10", {"1:10/0"}},
      // Underscores in the list match spaces in the search text.
      {"side bbs", {"1:103/1"}},
      // Only the first label of a dotted text is looked for.
      {"hub.example.net", {"1:103/100", "2:240/100"}},
      // The host as joined from "INA:host" and "IBN:port".
      {"net:24555", {"1:103/100"}},
      // ":" without a later "/" is text, and "*" is not a wildcard here.
      {"1:103", {}},
      {"sun*", {}},
      {"no such text", {}},
      // Fields beyond the phone number are not searched, flags included.
      {"9600", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Addresses(c.text), c.want);
  }
}

TEST_F(NodelistSearchTest, KindOfSearch) {
  const struct {
    const char* text;
    bool address;
  } cases[] = {
      {"1:2/3", true},  {"1:*/*", true},  {"1:2/3.4", true},  {"1:2", false},
      {"2/3:4", false}, {"sysop", false}, {"a.b:c/d", false},  // cut at the "."
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TNodeListSearch search;
    EXPECT_TRUE(search.ResetSearch(path_, c.text));
    EXPECT_EQ(search.IsAddress(), c.address);
  }
}

TEST_F(NodelistSearchTest, FieldsOfAnEntry) {
  const auto found = Search("1:103/100");
  ASSERT_EQ(found.size(), 1u);
  const RecNodeSearch& r = found[0];
  EXPECT_EQ(r.Keyword, "HUB");
  EXPECT_EQ(r.BBSName, "Valley Hub");
  EXPECT_EQ(r.Location, "Clovis CA");
  EXPECT_EQ(r.Sysop, "Hubert Smith");
  EXPECT_EQ(r.Phone, "000-0-0-0-0");

  const auto plain = Search("1:103/5");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Keyword, "");
  EXPECT_EQ(plain[0].BBSName, "Board Name Of Thirty Two Chara");  // cut to 30
  EXPECT_EQ(plain[0].BBSName.size(), 30u);
}

TEST_F(NodelistSearchTest, HostFromFlags) {
  const struct {
    const char* address;
    const char* with_ibn;     // CheckIBN set
    const char* without_ibn;  // CheckIBN clear
  } cases[] = {
      {"1:1/0", "z1.example.org", "z1.example.org"},     // INA, bare IBN
      {"1:10/0", "r10.example.org", "r10.example.org"},  // INA only
      {"1:103/0", "binkp.net103.example", "binkp.net103.example"},  // IBN:host
      {"1:103/100", "hub.example.net:24555",
       "hub.example.net"},  // INA, IBN:port
      {"1:103/1", "sunny.example.com:24556",
       "sunny.example.com:24556"},  // IBN:host:port
      {"1:103/4", "", ""},          // IP flag only
      {"2:240/0", "", ""},          // bare IBN, no INA
      {"2:240/1", "spree.example.de:24556",
       "spree.example.de"},     // IBN:port before INA
      {"2:240/34567", "", ""},  // IBN:port, no INA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto with = Search(c.address, true);
    const auto without = Search(c.address, false);
    ASSERT_EQ(with.size(), 1u);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(with[0].Host, c.with_ibn);
    EXPECT_EQ(without[0].Host, c.without_ibn);
  }
}

TEST_F(NodelistSearchTest, HostsAsWritten) {
  WriteFile(
      path_,
      "Zone,9,MINA:Board,Somewhere,XIBN:Sysop,-Unpublished-,300,CM\n"
      ",1,Board,Somewhere,Sysop,-Unpublished-,300,CM,INA:"
      "a-host-name-that-is-longer-than-forty-characters.example\n"
      ",2,Board,Somewhere,Sysop,-Unpublished-,300,CM,INA:wolf_den\n"
      ",3,B,S,O,-,300,CM,INA:binkp.a-rather-long-name.example.org,IBN:24555\n"
      ",4,B,S,O,-,300,CM,IBN:binkp.a-rather-long-name.example.org:24556\n"
      ",5,B,S,O,-,300,CM,IBN:binkp.a-very-much-longer-name.example.org:"
      "24556\n");
  // Flags start a field: names holding the letters are no flags.
  const auto zone = Search("9:9/0");
  ASSERT_EQ(zone.size(), 1u);
  EXPECT_EQ(zone[0].Host, "");
  const auto node = Search("9:9/1");
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0].Host, "a-host-name-that-is-longer-than-forty-ch");
  // A host is cut to 40 characters, but not a port after it.
  const struct {
    const char* address;
    const char* host;
  } cut[] = {
      {"9:9/3", "binkp.a-rather-long-name.example.org:24555"},
      {"9:9/4", "binkp.a-rather-long-name.example.org:24556"},
      {"9:9/5", "binkp.a-very-much-longer-name.example.or:24556"},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.address);
    const auto found = Search(c.address);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Host, c.host);
  }
  // An underscore in a host is no space.
  EXPECT_EQ(Addresses("wolf_den"), Strings{"9:9/2"});
  EXPECT_EQ(Addresses("wolf den"), Strings{});
}

TEST_F(NodelistSearchTest, LineEndsAndOddLines) {
  // LF, CR and CR LF ends; a line longer than 255 characters is read to its
  // 255th; missing fields are empty and a non-numeric number is 0; text
  // after the end-of-file mark is not read.
  const std::string long_line =
      ",3,Long," + std::string(20000, 'x') + ",Far_Sysop,-,300\n";
  WriteFile(path_, "Zone,5,Z\rHost,50,H\n,1,One\r\n,two,Two,Here\n" +
                       long_line + ",4,Four\x1a,5,Five,Ghost\n");
  const auto all = Search("5:*/*");
  Strings got;
  for (const auto& r : all) got.push_back(Text(r.Address) + " " + r.BBSName);
  EXPECT_EQ(got, (Strings{"5:5/0 Z", "5:50/0 H", "5:50/1 One", "5:50/0 Two",
                          "5:50/3 Long", "5:50/4 Four"}));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].Location, "Here");
  EXPECT_EQ(all[3].Sysop, "");
  EXPECT_EQ(all[4].Location, std::string(30, 'x'));
  EXPECT_EQ(all[4].Sysop, "");  // beyond the first 255 characters
  EXPECT_TRUE(Addresses("ghost").empty());
}

TEST_F(NodelistSearchTest, LinesAcrossReadBuffers) {
  // Many lines of varying length, so that lines straddle the read buffer.
  std::string list = "Zone,1,Z\n";
  for (int i = 1; i <= 3000; ++i) {
    list += "," + std::to_string(i) + ",Node_" + std::to_string(i) +
            std::string(i % 97, 'x') + ",Place,Op_" + std::to_string(i) +
            ",-,300,CM\r\n";
  }
  WriteFile(path_, list);
  const auto all = Search("1:1/*");
  ASSERT_EQ(all.size(), 3001u);
  for (int i = 1; i <= 3000; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].Address.Node, i);
    EXPECT_EQ(all[i].Sysop, "Op " + std::to_string(i));
  }
}

TEST_F(NodelistSearchTest, TextSearchKeepsTheAddressOfLinesPassedOver) {
  // Long runs of lines without the text, over several read buffers, with
  // zone, region and host lines among them (keywords in any case), ended by
  // LF, CR or CR LF: every match still comes with the zone and net of the
  // lines above it.
  const char* const ends[] = {"\n", "\r", "\r\n"};
  std::string list;
  Strings want;
  for (int zone = 1; zone <= 3; ++zone) {
    list += std::string(zone == 2 ? "zONE," : "Zone,") + std::to_string(zone) +
            ",Z" + ends[zone % 3];
    for (int net = 1; net <= 40; ++net) {
      const std::string host = std::to_string(zone * 100 + net);
      const char* const keyword = net % 5 == 0 ? "Region,"
                                  : net % 2    ? "Host,"
                                               : "HOST,";
      list += keyword + host + ",N,P,O,-,300" + ends[net % 3];
      for (int node = 1; node <= 50; ++node) {
        const bool match = (zone + net * node) % 89 == 0;
        list += "," + std::to_string(node) +
                (match ? ",Far_Away" : ",Close_By") + ",P,O,-,300,CM" +
                ends[node % 3];
        if (match) {
          want.push_back(std::to_string(zone) + ":" + host + "/" +
                         std::to_string(node));
        }
      }
    }
  }
  // Text beyond the 255th character of its line is not read.
  list += ",9,Board," + std::string(250, 'x') + "far away\n";
  WriteFile(path_, list);
  ASSERT_GT(list.size(), 2u * 65536);
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(Addresses("far away"), want);
}

TEST_F(NodelistSearchTest, TextEmptiedByItsPointFindsEveryEntry) {
  // ".5" leaves no text before its point: every entry matches, over
  // several read buffers too.
  std::string list = "Zone,2,Z\n";
  for (int node = 1; node <= 3000; ++node)
    list += "," + std::to_string(node) + ",Board,Place,Sysop,-,300,CM\n";
  WriteFile(path_, list);
  ASSERT_GT(list.size(), 65536u);
  const std::vector<std::string> found = Addresses(".5");
  ASSERT_EQ(found.size(), 3001u);
  EXPECT_EQ(found.front(), "2:2/0.5");
  EXPECT_EQ(found.back(), "2:2/3000.5");
}

TEST_F(NodelistSearchTest, NothingToSearch) {
  TNodeListSearch search;
  RecNodeSearch rec;
  rec.BBSName = "untouched";
  EXPECT_FALSE(search.FindNext(rec));  // before any search
  EXPECT_FALSE(search.ResetSearch(path_, "   "));
  EXPECT_FALSE(search.FindNext(rec));
  EXPECT_FALSE(search.ResetSearch(dir_.path() + "missing.txt", "1:*/*"));
  EXPECT_FALSE(search.FindNext(rec));
  EXPECT_EQ(rec.BBSName, "untouched");
}

TEST_F(NodelistSearchTest, SearchesStartOverFromTheTop) {
  TNodeListSearch search;
  search.CheckIBN = true;
  RecNodeSearch rec;
  ASSERT_TRUE(search.ResetSearch(path_, "2:240/100"));
  ASSERT_TRUE(search.FindNext(rec));
  EXPECT_FALSE(search.FindNext(rec));
  EXPECT_EQ(Text(rec.Address), "2:240/100");  // kept after the end

  // The context of the first search does not leak into the next list.
  WriteFile(path_, ",7,Orphan,Nowhere,Nobody,-,300\nZone,3,Z3\n");
  ASSERT_TRUE(search.ResetSearch(path_, "orphan"));
  ASSERT_TRUE(search.FindNext(rec));
  EXPECT_EQ(Text(rec.Address), "0:0/7");
}

}  // namespace
}  // namespace wavecall
