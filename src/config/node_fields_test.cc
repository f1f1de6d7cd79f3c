/*
 * These tests run the text access to node records from the outside, through names and values only.
 * They check that the field list is complete and ordered, that coded fields describe each value
 * they list, and which texts are accepted, how they read back and which are refused. The two last
 * tests look at the link between Address and Domain and at the wording of errors. The tests work
 * on RecEchoMailNode objects in memory.
 */
#include "config/node_fields.h"

#include <gtest/gtest.h>

#include "config/echo_node.h"

namespace wavecall {
namespace {

TEST(NodeFieldsTest, EveryFieldOfTheRecordInOrder) {
  const auto& names = EchoNodeFieldNames();
  // A field added to the table changes this count, and the last name below if it goes at the end.
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "RecordID");
  EXPECT_EQ(names.back(), "FileBoxMaxKB");
  // A fresh record, so this also shows that the default value of each field is one its own setter
  // accepts, empty texts included.
  RecEchoMailNode n;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Each field takes back its own text form.
    EXPECT_EQ(SetEchoNodeField(&n, name, GetEchoNodeField(n, name)), "");
  }
}

// Every coded field tells the meaning of each of its values, and each value
// it tells of is one it takes and shows back.
TEST(NodeFieldsTest, CodedFieldsNameEachValue) {
  // The counts are written out by hand, so a value dropped from or added to a field's list is
  // noticed here.
  const struct {
    const char* name;
    std::size_t values;
  } coded[] = {
      {"SessionType", 3},    {"BinkPCramMode", 3}, {"BinkPTLSMode", 3},
      {"FileBoxMode", 3},    {"IPFamily", 4},      {"BinkPDomainOnly", 2},
      {"FtpPassiveMode", 2},
  };
  for (const auto& c : coded) {
    SCOPED_TRACE(c.name);
    const EchoNodeFieldInfo* field = FindEchoNodeField(c.name);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->values.size(), c.values);
    for (const EchoNodeFieldValue& v : field->values) {
      // A new record for each value, so the text read back cannot be left over from the value
      // before.
      RecEchoMailNode n;
      EXPECT_EQ(SetEchoNodeField(&n, c.name, v.value), "") << v.value;
      EXPECT_EQ(GetEchoNodeField(n, c.name), v.value);
      EXPECT_NE(v.meaning, "");
    }
  }
  // The lower-case name shows that the lookup ignores letter case.
  EXPECT_TRUE(FindEchoNodeField("dirdroppath")->directory);
  EXPECT_FALSE(FindEchoNodeField("LinkName")->directory);
  EXPECT_EQ(FindEchoNodeField("Colour"), nullptr);
}

TEST(NodeFieldsTest, SetAndShow) {
  // `shown` is the text expected back, which may differ from `value`: "dir" reads back as "DIR",
  // "yes" as "true", and a directory gains its slash.
  struct Case {
    const char* field;
    const char* value;
    const char* shown;  // null: rejected
  } cases[] = {
      {"Address", "2:5020/1234.5", "2:5020/1234.5"},
      {"address", "2:5020/1234", "2:5020/1234"},
      {"Address", "2:5020/1234@", nullptr},
      {"Address", "2:5020/1@waytoolongdomain", nullptr},
      {"Address", "2:5020", nullptr},
      {"Enabled", "yes", "true"},
      {"Enabled", "0", "false"},
      {"Enabled", "maybe", nullptr},
      {"SessionType", "dir", "DIR"},
      {"SESSIONTYPE", "ftp", "FTP"},
      {"SessionType", "1", "FTP"},
      {"SessionType", "7", "7"},
      {"SessionType", "256", nullptr},
      {"IPFamily", "IPV6+IPV4", "IPV6+IPV4"},
      {"IPFamily", "4", nullptr},
      {"BinkPCramMode", "2", "2"},
      {"BinkPCramMode", "3", nullptr},
      {"BinkPTimeOutSecs", "65535", "65535"},
      {"BinkPTimeOutSecs", "65536", nullptr},
      {"BinkPTimeOutSecs", "-1", nullptr},
      {"RecordID", "-1", "-1"},
      {"RecordID", "2147483648", nullptr},
      {"LastPolled", "12x", nullptr},
      {"Domain", "fidonet", "fidonet"},
      {"Domain", "toolongdomain", nullptr},
      {"LinkName", "", ""},
      {"BinkPServer", "hub.example:24555", "hub.example:24555"},
      {"BinkPServer", "2001:db8::1", "2001:db8::1"},
      {"BinkPServer", "[::1]:1", "[::1]:1"},
      {"BinkPServer", "hub:0", nullptr},
      {"BinkPServer", "hub:", nullptr},
      {"BinkPServer", "hub:x1", nullptr},
      {"BinkPServer", "[::1]:65536", nullptr},
      {"FtpServer", "ftp.example:2121", "ftp.example:2121"},
      {"FtpServer", "ftp.example:99999", nullptr},
      {"DirDropPath", "/srv/share/drop", "/srv/share/drop/"},
      {"FileBoxPath", "/srv/box/", "/srv/box/"},
      {"DirPickupPath", "", ""},
      {"NoSuchField", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    RecEchoMailNode n;
    // Both members get marker values, so that a refused case can be seen to leave them alone. This
    // matters for "2:5020/1@waytoolongdomain", where the address part is good and only the domain
    // of 16 characters is too long for its 8.
    n.Domain = "before";
    n.Address = {9, 9, 9, 9};
    const std::string error = SetEchoNodeField(&n, c.field, c.value);
    if (c.shown == nullptr) {
      EXPECT_NE(error, "");
      EXPECT_EQ(n.Domain, "before");
      EXPECT_EQ(n.Address, (RecEchoMailAddr{9, 9, 9, 9}));
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(GetEchoNodeField(n, c.field), c.shown);
  }
}

TEST(NodeFieldsTest, AddressWithDomainSetsTheDomain) {
  RecEchoMailNode n;
  n.Domain = "fidonet";
  EXPECT_EQ(SetEchoNodeField(&n, "Address", "21:1/100@fsxnet"), "");
  EXPECT_EQ(n.Address, (RecEchoMailAddr{21, 1, 100, 0}));
  EXPECT_EQ(n.Domain, "fsxnet");
  // No "@" this time, so the domain set by the previous call must stay.
  EXPECT_EQ(SetEchoNodeField(&n, "Address", "21:1/101"), "");
  EXPECT_EQ(n.Domain, "fsxnet");
}

TEST(NodeFieldsTest, ErrorsNameTheProblem) {
  RecEchoMailNode n;
  EXPECT_EQ(SetEchoNodeField(&n, "Colour", "red"), "unknown field Colour");
  // Nine characters, one more than the field holds.
  EXPECT_NE(SetEchoNodeField(&n, "Domain", "123456789").find("too long"),
            std::string::npos);
  EXPECT_NE(SetEchoNodeField(&n, "FileBoxMode", "9").find("out of range"),
            std::string::npos);
  EXPECT_NE(SetEchoNodeField(&n, "Address", "x").find("bad address"),
            std::string::npos);
  // The field is named in lower case here, yet the message carries the record's spelling.
  EXPECT_EQ(SetEchoNodeField(&n, "binkpserver", "hub:70000"),
            "BinkPServer: port 70000 out of range 1..65535");
  EXPECT_EQ(SetEchoNodeField(&n, "FtpServer", "ftp:twenty-one"),
            "FtpServer: port 'twenty-one' is not a number");
}

}  // namespace
}  // namespace wavecall
