/*
 * Builds a BBS directory tree, its configuration and its node file for tests, using the program's
 * own encoders and writers. The configuration lives in memory until it is written to disk or
 * loaded into the globals, and these two steps are independent. Nodes are kept only in the node
 * file: each lookup or addition reads it again, so changes made by the code under test are seen.
 * Most failures are recorded without stopping the test.
 */
#include "testing/installation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/installation_layout.h"
#include "config/node_format.h"
#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall::testing {

namespace {

// A bad address fails the test but still returns a record, with the default domain filled in if
// the parser left none.
RecEchoMailAddr ParseOrFail(const std::string& address, std::string* domain) {
  RecEchoMailAddr addr;
  if (!ParseFtnAddress(address, &addr, domain)) {
    ADD_FAILURE() << "bad address " << address;
  }
  if (domain->empty()) *domain = "fidonet";
  return addr;
}

}  // namespace

Installation::Installation() : temp_(std::make_unique<TempDir>()) {
  // The root has to be set before Init, which derives the configuration and its directories from
  // it.
  root_ = temp_->path();
  Init();
}

Installation::Installation(const std::string& root) : root_(DirSlash(root)) {
  Init();
}

// Defined here, where TempDir is a complete type, as the unique_ptr member needs.
Installation::~Installation() {
  // Without a Load nothing was saved, and restoring would overwrite the globals with defaults.
  if (!loaded_) return;
  bbsCfg = saved_cfg_;
  bbsCfgPath = saved_path_;
  bbsCfgStatus = saved_status_;
}

void Installation::Init() {
  std::optional<RecConfig> cfg = NewBaseConfig(root_);
  // A root that does not fit leaves config_ at its defaults and creates no directories.
  if (!cfg) {
    ADD_FAILURE() << "installation root too long: " << root_;
    return;
  }
  config_ = *cfg;
  config_.SystemName = "Wavecall Test BBS";
  config_.OperatorName = "Test Sysop";
  for (const std::string& dir : BaseConfigDirs(config_)) {
    EXPECT_TRUE(DirCreate(dir)) << dir;
  }
}

std::string Installation::NodeFile() const { return EchoNodeFileName(config_); }

void Installation::AddAka(const std::string& address) {
  std::string domain;
  const RecEchoMailAddr addr = ParseOrFail(address, &domain);
  EXPECT_TRUE(AddBaseConfigAka(&config_, addr, domain)) << address;
}

void Installation::Write() {
  // The test may have changed directories in config() since construction, so they are created
  // again from the current values.
  for (const std::string& dir : BaseConfigDirs(config_)) {
    EXPECT_TRUE(DirCreate(dir)) << dir;
  }
  EXPECT_TRUE(WriteBaseConfig(ConfigFile(), config_)) << ConfigFile();
}

void Installation::Load() {
  // Only the first Load saves the globals; a second one would otherwise save the test's own
  // configuration as the state to restore.
  if (!loaded_) {
    saved_cfg_ = bbsCfg;
    saved_path_ = bbsCfgPath;
    saved_status_ = bbsCfgStatus;
    loaded_ = true;
  }
  // Through the encoder, so the globals hold what a reader of velmor.dat
  // would get (strings cut to their fields, raw bytes filled).
  bbsCfg = DecodeConfig(EncodeConfig(config_).data());
  bbsCfgPath = root_;
  bbsCfgStatus = 0;
}

RecEchoMailNode Installation::MakeNode(const std::string& address,
                                       int session_type) {
  RecEchoMailNode node;
  // The number goes above every record in the file, and the counter also moves for nodes not yet
  // added. With records 1 and 7 in the file the next two nodes get 8 and 9, even if neither is
  // added in between.
  for (const RecEchoMailNode& n : Nodes()) {
    next_id_ = std::max(next_id_, n.RecordID + 1);
  }
  node.RecordID = next_id_++;
  node.Address = ParseOrFail(address, &node.Domain);
  node.LinkName = "Link " + Addr2Str(node.Address, true);
  node.Enabled = true;
  node.SessionType = static_cast<uint8_t>(session_type);
  return node;
}

RecEchoMailNode Installation::MakeBinkPNode(const std::string& address,
                                            const std::string& server,
                                            const std::string& password) {
  RecEchoMailNode node = MakeNode(address, node_format::kSessionBinkP);
  node.BinkPServer = server;
  node.LinkPassword = password;
  node.BinkPTimeOutSecs = 60;
  node.BinkPFrameSize = 16384;
  node.IPFamily = 0;
  return node;
}

RecEchoMailNode Installation::MakeFtpNode(const std::string& address,
                                          const std::string& server,
                                          const std::string& user,
                                          const std::string& password,
                                          const std::string& remote_in_dir,
                                          const std::string& remote_out_dir) {
  RecEchoMailNode node = MakeNode(address, node_format::kSessionFTP);
  node.FtpServer = server;
  node.FtpUser = user;
  node.FtpUserPassword = password;
  node.FtpRemoteInDir = remote_in_dir;
  node.FtpRemoteOutDir = remote_out_dir;
  node.FtpPassiveMode = true;
  return node;
}

RecEchoMailNode Installation::MakeDirNode(const std::string& address,
                                          const std::string& drop_dir,
                                          const std::string& pickup_dir) {
  RecEchoMailNode node = MakeNode(address, node_format::kSessionDir);
  // The paths get their trailing slash first, so the directories created are exactly those the
  // record names.
  node.DirDropPath = DirSlash(drop_dir);
  node.DirPickupPath = DirSlash(pickup_dir);
  EXPECT_TRUE(DirCreate(node.DirDropPath)) << node.DirDropPath;
  EXPECT_TRUE(DirCreate(node.DirPickupPath)) << node.DirPickupPath;
  return node;
}

RecEchoMailNode Installation::AddNode(const RecEchoMailNode& node) {
  std::vector<RecEchoMailNode> nodes = Nodes();
  // The record is appended as given, with no check for a RecordID already in use.
  nodes.push_back(node);
  WriteNodes(nodes);
  // A caller may have chosen its own number: after adding record 20 the next free one is at least
  // 21.
  next_id_ = std::max(next_id_, node.RecordID + 1);
  return node;
}

void Installation::WriteNodes(const std::vector<RecEchoMailNode>& nodes) {
  EXPECT_TRUE(DirCreate(config_.DataDir)) << config_.DataDir;
  EXPECT_TRUE(WriteEchoMailNodes(NodeFile(), nodes)) << NodeFile();
}

std::vector<RecEchoMailNode> Installation::Nodes() const {
  // A missing file means no nodes yet, which lets the first AddNode start from an empty list; a
  // file that exists but cannot be loaded fails the test.
  if (!FileExist(NodeFile())) return {};
  std::optional<std::vector<RecEchoMailNode>> nodes =
      LoadEchoMailNodes(NodeFile());
  EXPECT_TRUE(nodes.has_value()) << NodeFile();
  return nodes.value_or(std::vector<RecEchoMailNode>{});
}

RecEchoMailNode Installation::Node(int32_t record_id) const {
  // With duplicate numbers the first record in file order is returned.
  for (const RecEchoMailNode& n : Nodes()) {
    if (n.RecordID == record_id) return n;
  }
  ADD_FAILURE() << "no node record " << record_id;
  return RecEchoMailNode{};
}

}  // namespace wavecall::testing
