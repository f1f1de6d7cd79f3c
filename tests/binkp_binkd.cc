/*
 * Runs a real binkd as the far end of a BinkP link. Start() turns the public settings and the
 * constructor's arguments into a configuration file and a command line, launches the daemon and
 * waits for its port; Stop() ends it and clears flags from the outbound. A changed setting
 * therefore takes effect at the next Start().
 */
#include "tests/binkp_binkd.h"

#include <unistd.h>

#include <algorithm>

#include "config/echo_node.h"
#include "config/ftn_outbound.h"
#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall::e2e {
namespace {

constexpr char kBinkd[] = "/usr/sbin/binkd";

}  // namespace

bool HaveBinkd() { return access(kBinkd, X_OK) == 0; }

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& e : DirList(dir + "*")) {
    if (!e.IsDir) names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The parameters are moved from, so the three directories are built from the member dir_, which is
// declared, and thus initialized, before them.
BinkdHub::BinkdHub(std::string dir, std::string hub, std::string caller,
                   std::string password)
    : dir_(std::move(dir)),
      hub_(std::move(hub)),
      caller_(std::move(caller)),
      password_(std::move(password)),
      outb_(dir_ + "outb/"),
      inb_(dir_ + "inb/"),
      inbu_(dir_ + "inbu/") {
  DirCreate(outb_);
  DirCreate(inb_);
  DirCreate(inbu_);
}

BinkdHub::~BinkdHub() { Stop(); }

std::string BinkdHub::server() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string BinkdHub::CallerFlow() const {
  RecEchoMailAddr addr;
  ParseFtnAddress(caller_, &addr);
  return GetFTNFlowName(addr);
}

std::string BinkdHub::WriteConfig() const {
  std::string cfg;
  // outb_ keeps its trailing slash for joining names; binkd gets it without, as it does both
  // inbounds below.
  cfg += "domain fidonet " + outb_.substr(0, outb_.size() - 1) + " 2\n";
  cfg += "address " + hub_ + "@fidonet\n";
  cfg += "sysname \"Loopback Hub\"\n";
  cfg += "sysop \"Hub Sysop\"\n";
  cfg += "location \"Loopback\"\n";
  cfg += "nodeinfo 115200,TCP,BINKP\n";
  cfg += "iport " + std::to_string(port_) + "\n";
  cfg += "oport " + std::to_string(port_) + "\n";
  cfg += "listen 127.0.0.1\n";
  cfg += "log " + dir_ + "binkd.log\n";
  cfg += "loglevel 6\n";
  cfg += "pid-file " + dir_ + "binkd.pid\n";
  cfg += "inbound " + inb_.substr(0, inb_.size() - 1) + "\n";
  cfg += "inbound-nonsecure " + inbu_.substr(0, inbu_.size() - 1) + "\n";
  cfg += "timeout 60\n";
  for (const std::string& line : extra_config) cfg += line + "\n";
  // An empty password is written as "-", which holds its place on the node line.
  cfg += "node " + caller_ + "@fidonet " +
         (node_flags.empty() ? "" : node_flags + " ") + "127.0.0.1 " +
         (password_.empty() ? "-" : password_) + "\n";
  testing::WriteFile(config_file(), cfg);
  return config_file();
}

bool BinkdHub::Start() {
  // The port is chosen once, so a restarted hub still answers at the address stored in the
  // caller's node.
  if (port_ == 0) port_ = testing::FreePort();
  WriteConfig();
  std::vector<std::string> argv = {kBinkd, "-s", "-q"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back(config_file());
  testing::ProcessOptions options;
  options.cwd = dir_;
  process_ = std::make_unique<testing::BackgroundProcess>(argv, options,
                                                          dir_ + "binkd.out");
  return testing::WaitForPort(port_);
}

void BinkdHub::Stop() {
  // With no process this does nothing, so the destructor may follow an explicit Stop().
  if (!process_) return;
  process_->Stop();
  process_.reset();
  // The pattern takes .bsy and .csy alike.
  for (const DirEntry& e : DirList(outb_ + "*.?sy")) FileErase(outb_ + e.Name);
}

std::string BinkdHub::Log() const {
  const std::string path = dir_ + "binkd.log";
  return FileExist(path) ? testing::ReadFile(path) : "";
}

}  // namespace wavecall::e2e
