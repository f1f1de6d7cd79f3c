/*
 * Converts echomail node records between their 901-byte form and RecEchoMailNode, and reads,
 * searches and updates the node file. EchoNodeReader feeds the sequential work: address lookup,
 * loading and the search by RecordID. Saving after a poll first tries one record by its index and
 * falls back to that search, and in both cases merges the poll fields into the record as it is on
 * disk. Replacing the whole list goes through a new file instead. Functions that take no file name
 * or configuration rely on the global bbsCfg, which must be loaded before they are called.
 */
#include "config/echo_node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "config/base_config.h"
#include "config/field_codec.h"
#include "support/file.h"
#include "support/file_buffer.h"
#include "support/str.h"

namespace wavecall {

namespace nf = node_format;
using field_codec::GetAddr;
using field_codec::GetI32;
using field_codec::GetString;
using field_codec::PutAddr;
using field_codec::PutBool;
using field_codec::PutI32;
using field_codec::PutString;
using field_codec::PutU16;
using field_codec::PutU8;

// `data` must hold a full record, as nothing here checks its length. Any non-zero byte reads as
// true for the bool fields, while mode bytes are taken over as they are, unknown values included.
RecEchoMailNode DecodeEchoMailNode(const uint8_t* data) {
  RecEchoMailNode n;
  std::copy(data, data + nf::kEchoNodeSize, n.raw.begin());
  n.RecordID = GetI32(data, nf::kRecordIDOffset);
  n.LinkName = GetString(data, nf::kLinkNameField);
  n.Enabled = data[nf::kEnabledOffset] != 0;
  n.Address = GetAddr(data, nf::kAddressOffset);
  n.Domain = GetString(data, nf::kDomainField);
  n.BinkPServer = GetString(data, nf::kBinkPServerField);
  n.FtpPassiveMode = data[nf::kFtpPassiveModeOffset] != 0;
  n.SessionType = data[nf::kSessionTypeOffset];
  n.BinkPTimeOutSecs = DecodeFixed16(data + nf::kBinkPTimeOutSecsOffset);
  n.BinkPFrameSize = DecodeFixed16(data + nf::kBinkPFrameSizeOffset);
  n.BinkPCramMode = data[nf::kBinkPCramModeOffset];
  n.FtpServer = GetString(data, nf::kFtpServerField);
  n.FtpUser = GetString(data, nf::kFtpUserField);
  n.FtpUserPassword = GetString(data, nf::kFtpUserPasswordField);
  n.FtpRemoteInDir = GetString(data, nf::kFtpRemoteInDirField);
  n.FtpRemoteOutDir = GetString(data, nf::kFtpRemoteOutDirField);
  n.LastPolled = GetI32(data, nf::kLastPolledOffset);
  n.TotalRxFiles = GetI32(data, nf::kTotalRxFilesOffset);
  n.TotalRxKB = GetI32(data, nf::kTotalRxKBOffset);
  n.TotalTxFiles = GetI32(data, nf::kTotalTxFilesOffset);
  n.TotalTxKB = GetI32(data, nf::kTotalTxKBOffset);
  n.LinkPassword = GetString(data, nf::kLinkPasswordField);
  n.RouteMasks = GetString(data, nf::kRouteMasksField);
  n.DirDropPath = GetString(data, nf::kDirDropPathField);
  n.DirPickupPath = GetString(data, nf::kDirPickupPathField);
  n.BinkPDomainOnly = data[nf::kBinkPDomainOnlyOffset] != 0;
  n.FileBoxMode = data[nf::kFileBoxModeOffset];
  n.FileBoxPath = GetString(data, nf::kFileBoxPathField);
  n.IPFamily = data[nf::kIPFamilyOffset];
  n.PollNote = GetString(data, nf::kPollNoteField);
  n.BinkPTLSMode = data[nf::kBinkPTLSModeOffset];
  n.FileBoxMaxKB = GetI32(data, nf::kFileBoxMaxKBOffset);
  return n;
}

std::array<uint8_t, nf::kEchoNodeSize> EncodeEchoMailNode(
    const RecEchoMailNode& n) {
  // Starting from `raw` and not from zeros carries over the bytes no field covers. It also means
  // that a field decoded above but left out below would silently keep its old value on disk.
  std::array<uint8_t, nf::kEchoNodeSize> out = n.raw;
  uint8_t* rec = out.data();
  PutI32(rec, nf::kRecordIDOffset, n.RecordID);
  PutString(rec, nf::kLinkNameField, n.LinkName);
  PutBool(rec, nf::kEnabledOffset, n.Enabled);
  PutAddr(rec, nf::kAddressOffset, n.Address);
  PutString(rec, nf::kDomainField, n.Domain);
  PutString(rec, nf::kBinkPServerField, n.BinkPServer);
  PutBool(rec, nf::kFtpPassiveModeOffset, n.FtpPassiveMode);
  PutU8(rec, nf::kSessionTypeOffset, n.SessionType);
  PutU16(rec, nf::kBinkPTimeOutSecsOffset, n.BinkPTimeOutSecs);
  PutU16(rec, nf::kBinkPFrameSizeOffset, n.BinkPFrameSize);
  PutU8(rec, nf::kBinkPCramModeOffset, n.BinkPCramMode);
  PutString(rec, nf::kFtpServerField, n.FtpServer);
  PutString(rec, nf::kFtpUserField, n.FtpUser);
  PutString(rec, nf::kFtpUserPasswordField, n.FtpUserPassword);
  PutString(rec, nf::kFtpRemoteInDirField, n.FtpRemoteInDir);
  PutString(rec, nf::kFtpRemoteOutDirField, n.FtpRemoteOutDir);
  PutI32(rec, nf::kLastPolledOffset, n.LastPolled);
  PutI32(rec, nf::kTotalRxFilesOffset, n.TotalRxFiles);
  PutI32(rec, nf::kTotalRxKBOffset, n.TotalRxKB);
  PutI32(rec, nf::kTotalTxFilesOffset, n.TotalTxFiles);
  PutI32(rec, nf::kTotalTxKBOffset, n.TotalTxKB);
  PutString(rec, nf::kLinkPasswordField, n.LinkPassword);
  PutString(rec, nf::kRouteMasksField, n.RouteMasks);
  PutString(rec, nf::kDirDropPathField, n.DirDropPath);
  PutString(rec, nf::kDirPickupPathField, n.DirPickupPath);
  PutBool(rec, nf::kBinkPDomainOnlyOffset, n.BinkPDomainOnly);
  PutU8(rec, nf::kFileBoxModeOffset, n.FileBoxMode);
  PutString(rec, nf::kFileBoxPathField, n.FileBoxPath);
  PutU8(rec, nf::kIPFamilyOffset, n.IPFamily);
  PutString(rec, nf::kPollNoteField, n.PollNote);
  PutU8(rec, nf::kBinkPTLSModeOffset, n.BinkPTLSMode);
  PutI32(rec, nf::kFileBoxMaxKBOffset, n.FileBoxMaxKB);
  return out;
}

namespace {

// Appends the decimal digits of `value`.
void AppendNumber(std::string& text, uint16_t value) {
  char digits[5];  // 65535
  // to_chars adds no terminator; its end pointer gives the length. It cannot run out of room,
  // since five characters hold the largest uint16_t.
  text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::string Addr2Str(const RecEchoMailAddr& Addr, bool WithPoint) {
  std::string s;
  AppendNumber(s, Addr.Zone);
  s += ':';
  AppendNumber(s, Addr.Net);
  s += '/';
  AppendNumber(s, Addr.Node);
  if (WithPoint && Addr.Point != 0) {
    s += '.';
    AppendNumber(s, Addr.Point);
  }
  // The longest text, 65535:65535/65535.65535, has 23 characters and is cut to
  // 65535:65535/65535.65.
  if (s.size() > 20) s.resize(20);
  return s;
}

namespace {

// Node files are read 16 KiB at a time.
constexpr int32_t kNodeBufferSize = 16384;

// Parses all of `text` as a decimal number of at most 65535.
bool ParseWord(std::string_view text, uint16_t* value) {
  // Five digits give at most 99999, so the conversion cannot overflow `unsigned`. Leading zeros
  // count: "00001" passes, "000001" does not.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit without an error, so "12a" is refused only by the
  // check of `end`. 65536 has five digits and is caught by the limit. `*value` stays untouched on
  // failure.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return false;
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

EchoNodeReader::EchoNodeReader(std::string file_name)
    : file_name_(std::move(file_name)) {}

// Defined here because the header only declares TFileBuffer, and unique_ptr needs the complete
// type to delete it.
EchoNodeReader::~EchoNodeReader() = default;

// Each call makes a new buffer, so opening again starts over at the first record.
bool EchoNodeReader::Open() {
  file_ = std::make_unique<TFileBuffer>(kNodeBufferSize);
  if (file_->OpenStream(file_name_, static_cast<int32_t>(nf::kEchoNodeSize),
                        kDefaultOpenMode, /*start_pos=*/0)) {
    sys_error_ = 0;
    return true;
  }
  // The error must be fetched before the reset, which destroys the object that holds it.
  sys_error_ = file_->SysError();
  file_.reset();
  return false;
}

// Decodes from a local buffer, so `node` keeps its former value when there is no further record.
// Needs a successful Open, as `file_` is null otherwise.
bool EchoNodeReader::Next(RecEchoMailNode& node) {
  std::array<uint8_t, nf::kEchoNodeSize> raw;
  if (!file_->ReadRecord(raw.data())) return false;
  node = DecodeEchoMailNode(raw.data());
  return true;
}

// After a read the file position counts the record just read: after the first Next it is 1, and
// index 0 is rewritten. Next must therefore have succeeded before this is called.
bool EchoNodeReader::RewriteLast(const RecEchoMailNode& node) {
  const auto bytes = EncodeEchoMailNode(node);
  return file_->RewriteRecord(file_->FilePosRecord() - 1, bytes.data());
}

// Splits "21:1/100.5@fsxnet" into the domain "fsxnet" and the parts 21, 1, 100 and 5. The outputs
// are set only once every part has parsed, so a refused text leaves them as they were.
bool ParseFtnAddress(std::string_view text, RecEchoMailAddr* addr,
                     std::string* domain) {
  std::string_view dom;
  // The domain comes off first, so that a colon, slash or dot in it is not taken for part of the
  // address.
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    dom = text.substr(at + 1);
    text = text.substr(0, at);
  }
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  // A slash before the colon must be refused here: the length slash - colon - 1 below is unsigned
  // and would wrap around.
  if (colon == std::string_view::npos || slash == std::string_view::npos ||
      slash < colon) {
    return false;
  }
  std::string_view node = text.substr(slash + 1);
  std::string_view point;
  if (const auto dot = node.find('.'); dot != std::string_view::npos) {
    point = node.substr(dot + 1);
    node = node.substr(0, dot);
    // "2:5020/999." is refused. From here on an empty `point` means there was no dot, and Point
    // stays 0.
    if (point.empty()) return false;
  }
  RecEchoMailAddr a;
  if (!ParseWord(text.substr(0, colon), &a.Zone) ||
      !ParseWord(text.substr(colon + 1, slash - colon - 1), &a.Net) ||
      !ParseWord(node, &a.Node) ||
      (!point.empty() && !ParseWord(point, &a.Point))) {
    return false;
  }
  *addr = a;
  if (domain != nullptr) *domain = std::string(dom);
  return true;
}

std::string NodeDirPath(std::string_view field) {
  return field.empty() ? std::string() : DirSlash(field);
}

// Takes "[::1]:80" apart as host "::1" and port "80": the bracket closes at 4, the colon is at 5
// and the port starts at 6. The port text is passed on without checking that it is a number.
ServerText SplitBinkPServerText(const std::string& server) {
  ServerText t;
  std::size_t port_at = std::string::npos;
  if (!server.empty() && server[0] == '[') {
    const std::size_t close = server.find(']');
    // Without a closing bracket, all the rest is the host. Text after the bracket that does not
    // start with a colon is dropped.
    t.host = server.substr(
        1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < server.size() &&
        server[close + 1] == ':') {
      port_at = close + 2;
    }
  } else if (server.find(':') == server.rfind(':')) {
    // First and last colon are the same, so there is one or none; with none, both searches gave
    // npos and the whole text is the host.
    const std::size_t colon = server.find(':');
    t.host = server.substr(0, colon);
    if (colon != std::string::npos) port_at = colon + 1;
  } else {
    t.host = server;
  }
  if (port_at != std::string::npos) {
    t.has_port = true;
    // `port_at` may equal the size, as in "host:". substr allows that and gives an empty port,
    // with `has_port` still true.
    t.port = server.substr(port_at);
  }
  return t;
}

std::string EchoNodeFileName() { return EchoNodeFileName(bbsCfg); }

std::string EchoNodeFileName(const RecConfig& cfg) {
  // Adds no separator, so DataDir must already end with one.
  return cfg.DataDir + nf::kEchoNodeFileName;
}

bool GetNodeByAddress(const std::string& AddrText, RecEchoMailNode& Node,
                      bool EnabledOnly, int32_t ExceptID) {
  // Cleared before anything can fail, so each false return leaves the zero-filled record.
  Node = RecEchoMailNode{};
  EchoNodeReader reader(EchoNodeFileName());
  if (!reader.Open()) return false;
  RecEchoMailNode rec;
  while (reader.Next(rec)) {
    if (EnabledOnly && !rec.Enabled) continue;
    // Compares text and not numbers, so `AddrText` must be in the exact form Addr2Str gives:
    // "2:5020/999" matches, while "2:5020/999.0" or a text with a domain does not.
    if (Addr2Str(rec.Address, /*WithPoint=*/true) == AddrText &&
        rec.RecordID != ExceptID) {
      Node = std::move(rec);
      return true;
    }
  }
  return false;
}

namespace {

// Reads on to the record whose RecordID is `id`; false when there is none.
bool FindRecord(EchoNodeReader& reader, int32_t id, RecEchoMailNode& rec) {
  // Goes on from the reader's current position, not from the start. On a match the reader stands
  // just behind that record, which is what RewriteLast needs.
  while (reader.Next(rec))
    if (rec.RecordID == id) return true;
  return false;
}

// What a poll changes in a node record: `from`'s into `to`.
void CopyPollFields(const RecEchoMailNode& from, RecEchoMailNode& to) {
  // Both ways of saving use this list, so a further field that a poll changes has to be added
  // here. The totals are overwritten, not added up.
  to.LastPolled = from.LastPolled;
  to.TotalRxFiles = from.TotalRxFiles;
  to.TotalRxKB = from.TotalRxKB;
  to.TotalTxFiles = from.TotalTxFiles;
  to.TotalTxKB = from.TotalTxKB;
}

// Rewrites record `index` of the open node file `file` with what a poll
// changed in `Node`, when that record (as it is on disk now) is still
// Node's: one read and one write of its own 901 bytes. `found` tells
// whether it was.
bool SaveAt(IoFile& file, const RecEchoMailNode& Node, int32_t index,
            bool& found) {
  found = false;
  // Index 3 starts at byte 2703. The cast comes first so that the product is not formed in 32
  // bits.
  const off_t at = static_cast<off_t>(index) * nf::kEchoNodeSize;
  std::array<uint8_t, nf::kEchoNodeSize> raw;
  if (::pread(file.Fd(), raw.data(), raw.size(), at) !=
      static_cast<ssize_t>(raw.size())) {
    // A short read means the index lies at or past the end. True with `found` false tells Save to
    // search the file; it does not mean that anything was written.
    return true;
  }
  RecEchoMailNode rec = DecodeEchoMailNode(raw.data());
  if (rec.RecordID != Node.RecordID) return true;
  // Set before the write, so that a failed write is reported as a failure and does not start a
  // search.
  found = true;
  CopyPollFields(Node, rec);
  const auto bytes = EncodeEchoMailNode(rec);
  return ::pwrite(file.Fd(), bytes.data(), bytes.size(), at) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace

EchoNodeSaver::EchoNodeSaver() = default;
EchoNodeSaver::~EchoNodeSaver() = default;

// After a rename over the node file, the descriptor held still leads to the old file, and writes
// to it would be lost. Comparing device and inode of the name with those remembered detects this
// even though the name is the same.
bool EchoNodeSaver::OpenCurrent() {
  const std::string name = EchoNodeFileName();
  struct stat st;
  if (file_ && file_->Name() == name && ::stat(name.c_str(), &st) == 0 &&
      st.st_dev == device_ && st.st_ino == inode_) {
    return true;
  }
  file_ = std::make_unique<IoFile>(name);
  // fstat describes the file actually opened, even if the name is given to another one between the
  // open and this call.
  if (!IoReset(*file_, 1, kDefaultOpenMode) || ::fstat(file_->Fd(), &st) != 0) {
    file_.reset();
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

// A negative `Hint` goes straight to the search, which opens its own reader and leaves the held
// file alone.
bool EchoNodeSaver::Save(const RecEchoMailNode& Node, int32_t Hint) {
  if (Node.RecordID == -1) return false;
  if (Hint >= 0) {
    if (!OpenCurrent()) return false;
    bool found = false;
    const bool saved = SaveAt(*file_, Node, Hint, found);
    // Ends here when the record was found, whether or not its write worked, or on an error. Only a
    // hint that led to another node, or past the end, goes on to the search.
    if (found || !saved) return saved;
  }
  EchoNodeReader reader(EchoNodeFileName());
  if (!reader.Open()) return false;
  RecEchoMailNode rec;
  if (!FindRecord(reader, Node.RecordID, rec)) return false;
  // The record as it is on disk now, with only what a poll changes.
  CopyPollFields(Node, rec);
  return reader.RewriteLast(rec);
}

bool SaveEchoMailNode(const RecEchoMailNode& Node, int32_t Hint) {
  // The temporary saver closes its file after the one call; for many nodes, a kept EchoNodeSaver
  // avoids the repeated opening.
  return EchoNodeSaver().Save(Node, Hint);
}

bool IsFTNPrimary(const RecEchoMailNode& Node) {
  const std::string domain = StrUpper(Node.Domain);
  for (std::size_t i = 0; i < config_format::kAkaCount; ++i) {
    // Flag, zone and domain must all match in the same slot; a zone from one slot and a domain
    // from another do not combine.
    if (bbsCfg.AkaPrimary[i] && bbsCfg.Aka[i].Zone == Node.Address.Zone &&
        StrUpper(bbsCfg.AkaDomain[i]) == domain) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<RecEchoMailNode>> LoadEchoMailNodes(
    const std::string& file_name) {
  EchoNodeReader reader(file_name);
  if (!reader.Open()) return std::nullopt;
  // `rec` is moved from and used again in the loop, which works because Next assigns a complete
  // node each time.
  std::vector<RecEchoMailNode> nodes;
  RecEchoMailNode rec;
  while (reader.Next(rec)) nodes.push_back(std::move(rec));
  // A file without a whole record gives an empty vector, which callers must tell apart from
  // nullopt.
  return nodes;
}

// Writes the nodes in the order given, without sorting or checking for duplicate RecordIDs. The
// order sets each record's index, so hints taken from the old file may no longer fit; Save then
// falls back to its search.
bool WriteEchoMailNodes(const std::string& file_name,
                        const std::vector<RecEchoMailNode>& nodes) {
  std::string bytes;
  bytes.reserve(nodes.size() * nf::kEchoNodeSize);
  for (const RecEchoMailNode& node : nodes) {
    const auto b = EncodeEchoMailNode(node);
    bytes.append(b.begin(), b.end());
  }
  return FileReplace(file_name, bytes, /*durable=*/true);
}

}  // namespace wavecall
