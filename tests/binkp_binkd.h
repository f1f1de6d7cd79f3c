#ifndef WAVECALL_TESTS_BINKP_BINKD_H_
#define WAVECALL_TESTS_BINKP_BINKD_H_

// A real binkd answering on 127.0.0.1 for the end-to-end tests of BinkP
// links: its own throwaway directories, one node line for the caller, and
// its outbound for that caller.

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace wavecall::e2e {

class BinkdHub {
 public:
  // A hub with address `hub` (for example "2:5020/1234") under `dir`
  // (with trailing "/"), expecting the caller `caller` ("2:5020/999") with
  // `password` (empty: none). Nothing runs until Start().
  BinkdHub(std::string dir, std::string hub, std::string caller,
           std::string password);
  ~BinkdHub();
  BinkdHub(const BinkdHub&) = delete;
  BinkdHub& operator=(const BinkdHub&) = delete;

  // Lines added to the configuration before Start().
  std::vector<std::string> extra_config;
  // Options of the caller's node line ("-bw 2000000/2000000").
  std::string node_flags;
  // Passed to binkd before the configuration file ("-m" turns CRAM-MD5 off).
  std::vector<std::string> extra_args;

  // Writes the configuration, starts "binkd -s -q" and waits for its port.
  // Returns false when it did not come up.
  bool Start();
  // Stops binkd by its PID and removes the busy flags it may leave.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:port", the node's BinkPServer.
  std::string server() const;
  const std::string& secure_inbound() const { return inb_; }
  const std::string& unsecure_inbound() const { return inbu_; }
  // binkd's outbound directory for the caller's zone (the default zone).
  const std::string& outbound() const { return outb_; }
  // The caller's flow-file base name in that outbound ("139c03e7").
  std::string CallerFlow() const;
  // Writes the configuration to a file and returns its path.
  std::string WriteConfig() const;
  std::string Log() const;
  // The configuration file; binkd can also call with it (-p -P).
  std::string config_file() const { return dir_ + "binkd.cfg"; }

 private:
  std::string dir_, hub_, caller_, password_;
  std::string outb_, inb_, inbu_;
  int port_ = 0;
  std::unique_ptr<testing::BackgroundProcess> process_;
};

// True when a binkd binary is installed.
bool HaveBinkd();
// The regular files directly in `dir`, sorted by name.
std::vector<std::string> FilesIn(const std::string& dir);

}  // namespace wavecall::e2e

#endif  // WAVECALL_TESTS_BINKP_BINKD_H_
