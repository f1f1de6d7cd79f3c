#ifndef WAVECALL_CONFIG_ECHO_NODE_H_
#define WAVECALL_CONFIG_ECHO_NODE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_format.h"

namespace wavecall {

struct RecConfig;
class IoFile;
class TFileBuffer;

// An FTN address. Point is 0 for a node that is not a point.
struct RecEchoMailAddr {
  uint16_t Zone = 0;
  uint16_t Net = 0;
  uint16_t Node = 0;
  uint16_t Point = 0;

  bool operator==(const RecEchoMailAddr&) const = default;
};

// One echomail link: a record of "echonode.dat". `raw` holds the 901 bytes
// the record was decoded from, so that bytes this program does not use are
// written back as they were read. A default-constructed node is the
// zero-filled record.
struct RecEchoMailNode {
  int32_t RecordID = 0;
  std::string LinkName;
  bool Enabled = false;
  RecEchoMailAddr Address;
  std::string Domain;
  std::string BinkPServer;
  bool FtpPassiveMode = false;
  uint8_t SessionType = 0;  // node_format::kSessionBinkP, kSessionFTP, ...
  uint16_t BinkPTimeOutSecs = 0;
  uint16_t BinkPFrameSize = 0;
  uint8_t BinkPCramMode = 0;
  std::string FtpServer;
  std::string FtpUser;
  std::string FtpUserPassword;
  std::string FtpRemoteInDir;
  std::string FtpRemoteOutDir;
  int32_t LastPolled = 0;
  int32_t TotalRxFiles = 0;
  int32_t TotalRxKB = 0;
  int32_t TotalTxFiles = 0;
  int32_t TotalTxKB = 0;
  std::string LinkPassword;
  std::string RouteMasks;
  std::string DirDropPath;
  std::string DirPickupPath;
  bool BinkPDomainOnly = false;
  uint8_t FileBoxMode = 0;
  std::string FileBoxPath;
  uint8_t IPFamily = 0;
  std::string PollNote;
  uint8_t BinkPTLSMode = 0;
  int32_t FileBoxMaxKB = 0;

  std::array<uint8_t, node_format::kEchoNodeSize> raw{};
};

// Decodes a record from `data` (node_format::kEchoNodeSize bytes). A string
// whose length byte exceeds its field is read cut to the field.
RecEchoMailNode DecodeEchoMailNode(const uint8_t* data);

// Encodes `node` into its 901 bytes: `node.raw` with the named fields
// written over it. A field whose value still equals what `raw` holds keeps
// its bytes exactly; strings longer than their field are cut.
std::array<uint8_t, node_format::kEchoNodeSize> EncodeEchoMailNode(
    const RecEchoMailNode& node);

// The text form of an address: zone:net/node, plus ".point" when
// `WithPoint` is set and the point is not 0; at most 20 characters.
std::string Addr2Str(const RecEchoMailAddr& Addr, bool WithPoint);

// Parses "zone:net/node[.point][@domain]" (decimal, each part 0..65535).
// Returns false on any other text. `domain` (may be null) gets the text
// after "@", or is cleared.
bool ParseFtnAddress(std::string_view text, RecEchoMailAddr* addr,
                     std::string* domain = nullptr);

// A directory field of a node record (DirDropPath, DirPickupPath,
// FileBoxPath) as the directory it names: a record written without the
// trailing "/" gets one, so that a file name joined to it lands inside the
// directory and not beside it. An empty field stays empty: no directory.
std::string NodeDirPath(std::string_view field);

// A BinkPServer field as host and port text: "host", "host:port",
// "[IPv6 literal]" or "[IPv6 literal]:port". A bare IPv6 literal (more than
// one colon, no brackets) is all host. `has_port` tells whether a ":" for
// a port was there at all; `port` is the text after it.
struct ServerText {
  std::string host;
  std::string port;
  bool has_port = false;
};
ServerText SplitBinkPServerText(const std::string& server);

// The node file of the loaded configuration: bbsCfg.DataDir +
// "echonode.dat".
std::string EchoNodeFileName();
// The node file of the configuration `cfg`.
std::string EchoNodeFileName(const RecConfig& cfg);

// Reads the records of a node file one after the other, in file order,
// through one buffer. A trailing partial record is not a record: nothing
// readable follows it.
class EchoNodeReader {
 public:
  explicit EchoNodeReader(std::string file_name);
  ~EchoNodeReader();
  EchoNodeReader(const EchoNodeReader&) = delete;
  EchoNodeReader& operator=(const EchoNodeReader&) = delete;

  // Opens the file for reading and writing, retrying a locked one. False
  // with IoCode set, and SysError telling why.
  bool Open();
  // The system error (errno) of a failed Open, else 0.
  int SysError() const { return sys_error_; }
  // After a successful Open: reads the next record into `node`; false at
  // the end.
  bool Next(RecEchoMailNode& node);
  // Writes `node` over the record Next read last, and nothing else.
  bool RewriteLast(const RecEchoMailNode& node);

 private:
  std::string file_name_;
  std::unique_ptr<TFileBuffer> file_;
  int sys_error_ = 0;
};

// Finds the first record whose Addr2Str(Address, true) equals `AddrText`
// exactly, skipping disabled records when `EnabledOnly` is set and the
// record whose RecordID is `ExceptID`. Returns true and the record in
// `Node`; otherwise false with `Node` zero-filled.
bool GetNodeByAddress(const std::string& AddrText, RecEchoMailNode& Node,
                      bool EnabledOnly, int32_t ExceptID);

// Writes back what a poll changed in `Node`: the record with the same
// RecordID is re-read from the node file, its LastPolled and four totals
// are set from `Node`, and its 901 bytes alone are rewritten, so edits
// another program made meanwhile survive. Returns false for RecordID -1,
// a node file that cannot be opened, or no record with that RecordID.
// The record numbered `Hint` (from 0; where the caller read the node) is
// looked at first, so a run over the whole file does not read it once per
// node; the file is searched when that record is another node's.
bool SaveEchoMailNode(const RecEchoMailNode& Node, int32_t Hint = -1);

// Saves node after node as SaveEchoMailNode does, through the node file
// held open from one save to the next. A node file that another program
// replaced meanwhile (velmorcfg writes a new one and renames it into
// place), or a node file of another name, is opened anew: each save lands
// in the file that the name holds at that moment.
class EchoNodeSaver {
 public:
  EchoNodeSaver();
  ~EchoNodeSaver();
  EchoNodeSaver(const EchoNodeSaver&) = delete;
  EchoNodeSaver& operator=(const EchoNodeSaver&) = delete;

  bool Save(const RecEchoMailNode& Node, int32_t Hint = -1);

 private:
  // Opens EchoNodeFileName() unless the file held is still the one it
  // names. False with IoCode set when it cannot be opened.
  bool OpenCurrent();

  std::unique_ptr<IoFile> file_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Returns true iff some own AKA of bbsCfg marked primary has the zone of
// the node's address and the node's domain (compared without case).
bool IsFTNPrimary(const RecEchoMailNode& Node);

// Reads every whole record of `file_name` in file order. Returns nullopt
// when the file cannot be opened (IoCode tells why).
std::optional<std::vector<RecEchoMailNode>> LoadEchoMailNodes(
    const std::string& file_name);

// Replaces `file_name` with exactly `nodes`, through a temporary file in the
// same directory and a rename, keeping the old file's permissions. Returns
// false, with the old file untouched, when anything fails.
bool WriteEchoMailNodes(const std::string& file_name,
                        const std::vector<RecEchoMailNode>& nodes);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_ECHO_NODE_H_
