#include "config/node_fields.h"

#include <gtest/gtest.h>

#include "config/echo_node.h"

namespace wavecall {
namespace {

TEST(NodeFieldsTest, EveryFieldOfTheRecordInOrder) {
  const auto& names = EchoNodeFieldNames();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "RecordID");
  EXPECT_EQ(names.back(), "FileBoxMaxKB");
  RecEchoMailNode n;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Each field takes back its own text form.
    EXPECT_EQ(SetEchoNodeField(&n, name, GetEchoNodeField(n, name)), "");
  }
}

TEST(NodeFieldsTest, SetAndShow) {
  struct Case {
    const char* field;
    const char* value;
    const char* shown;  // null: rejected
  } cases[] = {
      {"Address", "2:5020/1234.5", "2:5020/1234.5"},
      {"Address", "2:5020/1234@fidonet", nullptr},
      {"Address", "2:5020", nullptr},
      {"Enabled", "yes", "true"},
      {"Enabled", "0", "false"},
      {"Enabled", "maybe", nullptr},
      {"SessionType", "dir", "DIR"},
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
      {"NoSuchField", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    RecEchoMailNode n;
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

TEST(NodeFieldsTest, ErrorsNameTheProblem) {
  RecEchoMailNode n;
  EXPECT_EQ(SetEchoNodeField(&n, "Colour", "red"), "unknown field Colour");
  EXPECT_NE(SetEchoNodeField(&n, "Domain", "123456789").find("too long"),
            std::string::npos);
  EXPECT_NE(SetEchoNodeField(&n, "FileBoxMode", "9").find("out of range"),
            std::string::npos);
  EXPECT_NE(SetEchoNodeField(&n, "Address", "x").find("bad address"),
            std::string::npos);
}

}  // namespace
}  // namespace wavecall
