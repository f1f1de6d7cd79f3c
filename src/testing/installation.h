#ifndef WAVECALL_TESTING_INSTALLATION_H_
#define WAVECALL_TESTING_INSTALLATION_H_

#include <memory>
#include <string>
#include <vector>

#include "config/base_config.h"
#include "config/echo_node.h"

namespace wavecall::testing {

class TempDir;

// A throwaway BBS installation for tests: the directory tree of
// config/installation_layout.h under a root, a "velmor.dat" written from
// config(), and an "echonode.dat" of the nodes added. Failures of the file
// system fail the running test.
//
//   Installation inst;                       // own temporary root
//   inst.AddAka("2:5020/999@fidonet");
//   inst.AddNode(inst.MakeDirNode("2:5020/1", drop, pickup));
//   inst.Write();                            // velmor.dat
//   inst.Load();                             // bbsCfg & co. for unit tests
class Installation {
 public:
  // An installation in a temporary directory of its own, removed with it.
  Installation();
  // An installation under `root` (created when missing), left in place.
  explicit Installation(const std::string& root);
  // Restores bbsCfg, bbsCfgPath and bbsCfgStatus when Load() changed them.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The base directory, with a trailing "/".
  const std::string& root() const { return root_; }
  // The configuration that Write() stores; change it freely before.
  RecConfig& config() { return config_; }
  const RecConfig& config() const { return config_; }

  std::string ConfigFile() const { return root_ + "velmor.dat"; }
  std::string NodeFile() const;

  // Adds "zone:net/node[.point][@domain]" (domain "fidonet" when none) as
  // an AKA; the first of its zone and domain is primary.
  void AddAka(const std::string& address);

  // Writes velmor.dat from config() (directories of the tree are created).
  void Write();

  // Puts config() into bbsCfg (bbsCfgPath = root(), bbsCfgStatus = 0),
  // as the start-up load would, until this object goes away.
  void Load();

  // Node records with sensible defaults: the next free RecordID, enabled,
  // link name "Link " + address, the address and domain of `address`
  // ("fidonet" when it names none).
  RecEchoMailNode MakeNode(const std::string& address, int session_type);
  // BinkP: server "host:port", 60 s time-out, 16384-byte frames, IPv4.
  RecEchoMailNode MakeBinkPNode(const std::string& address,
                                const std::string& server,
                                const std::string& password = "");
  RecEchoMailNode MakeFtpNode(const std::string& address,
                              const std::string& server,
                              const std::string& user,
                              const std::string& password,
                              const std::string& remote_in_dir,
                              const std::string& remote_out_dir);
  // A shared-directory node; both directories are created.
  RecEchoMailNode MakeDirNode(const std::string& address,
                              const std::string& drop_dir,
                              const std::string& pickup_dir);

  // Appends `node` to echonode.dat (created when missing) and returns it.
  RecEchoMailNode AddNode(const RecEchoMailNode& node);
  // Replaces echonode.dat with exactly `nodes`.
  void WriteNodes(const std::vector<RecEchoMailNode>& nodes);
  // Every whole record of echonode.dat, in file order (none when missing).
  std::vector<RecEchoMailNode> Nodes() const;
  // The record with `record_id`; a failed test and a zero record if none.
  RecEchoMailNode Node(int32_t record_id) const;

 private:
  void Init();

  std::unique_ptr<TempDir> temp_;
  std::string root_;
  RecConfig config_;
  int32_t next_id_ = 1;

  bool loaded_ = false;
  RecConfig saved_cfg_;
  std::string saved_path_;
  uint8_t saved_status_ = 1;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_INSTALLATION_H_
