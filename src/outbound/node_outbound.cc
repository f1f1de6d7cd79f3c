#include "outbound/node_outbound.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "config/echo_node.h"
#include "config/ftn_outbound.h"
#include "config/node_format.h"
#include "outbound/busy_flag.h"
#include "outbound/protocol_queue.h"
#include "support/dir_index.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {

namespace {

// Flow files and packets of every node share an outbound directory; the
// flavour is the first letter of the extension.
constexpr char kFlowPattern[] = "*.?lo";
constexpr char kPacketPattern[] = "*.?ut";

bool IsHold(const std::string& name) {
  const std::string ext = JustFileExt(name);
  return !ext.empty() && (ext[0] == 'h' || ext[0] == 'H');
}

// The node's flow files and packets in `out`, from one listing: the files
// of the node whose flow name is `flow` (other tools may write the base
// name in capitals), in listing order; hold mail left out when
// `skip_hold`. Other nodes' files in a shared outbound are never looked up.
struct NodeMail {
  std::vector<std::string> flow_files, packets;
};

NodeMail ListNodeMail(const std::string& out, const std::string& flow,
                      bool skip_hold) {
  NodeMail mail;
  for (const std::string& name :
       DirListStem(out, flow, {kFlowPattern, kPacketPattern})) {
    if (skip_hold && IsHold(name)) continue;
    (WildMatch(kFlowPattern, name) ? mail.flow_files : mail.packets)
        .push_back(name);
  }
  return mail;
}

bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsControlChar);
}

void QueueFlowFile(TProtocolQueue& Queue, const std::string& path,
                   const OutboundReport& Report) {
  const std::optional<std::string> text = FileReadAll(path);
  if (!text) return;
  const std::vector<std::string> lines = SplitLines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const FlowLine flow_line = ParseFlowLine(lines[i]);
    if (flow_line.path.empty()) continue;
    if (HasControlChar(flow_line.path)) {
      if (Report) {
        Report("Refusing flow line " + std::to_string(i + 1) + " of " + path +
               ": " + CleanStatusText(lines[i]));
      }
      continue;
    }
    if (Report && !FileExist(flow_line.path)) {
      Report("Warning: " + path + " line " + std::to_string(i + 1) + ": " +
             flow_line.path + " does not exist");
      continue;
    }
    Queue.Add(/*OnlyIfReadable=*/true, JustPath(flow_line.path),
              JustFile(flow_line.path), "", flow_line.keep_file);
  }
}

// Queues the node's flow-file entries, then its packets under fresh names.
void QueueOutbound(TProtocolQueue& Queue, bool SkipHold, const std::string& out,
                   const std::string& flow, const OutboundReport& Report) {
  const NodeMail mail = ListNodeMail(out, flow, SkipHold);
  for (const std::string& name : mail.flow_files)
    QueueFlowFile(Queue, out + name, Report);
  for (const std::string& name : mail.packets)
    Queue.Add(/*OnlyIfReadable=*/true, out, name, GetFTNPktName() + ".pkt");
}

// Whether the scan reads the node's file box at all.
bool SendsFileBox(const RecEchoMailNode& Node, bool SkipHold) {
  return Node.FileBoxMode == node_format::kFileBoxAllSessions ||
         (Node.FileBoxMode == node_format::kFileBoxDirOnly && !SkipHold);
}

// Queues every plain file of the file box below `limit` bytes (0: any size).
void QueueFileBox(TProtocolQueue& Queue, const std::string& box,
                  int64_t limit) {
  if (!DirExists(box)) return;
  for (const DirEntry& entry : DirList(box + "*")) {
    if (entry.IsDir || (limit != 0 && entry.Size >= limit)) continue;
    Queue.Add(/*OnlyIfReadable=*/true, box, entry.Name, "");
  }
}

// Strikes the lines naming any of `file_paths` from one flow file; deletes
// the flow file when no line is left. Returns false when the file is gone
// (or was deleted here). A file that cannot be read is left alone.
bool StrikeFromFlowFile(const std::string& flow_path,
                        const std::set<std::string>& file_paths) {
  const std::optional<std::string> text = FileReadAll(flow_path);
  if (!text) return FileExist(flow_path);
  std::string kept;
  bool struck = false;
  for (const std::string& line : SplitLines(*text)) {
    if (line.empty()) continue;
    if (file_paths.count(ParseFlowLine(line).path) != 0) {
      struck = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!struck) return true;
  if (!kept.empty()) {
    FileReplace(flow_path, kept, /*durable=*/false);
    return true;
  }
  FileErase(flow_path);
  return false;
}

}  // namespace

FlowLine ParseFlowLine(std::string_view line) {
  FlowLine result;
  if (line.empty()) return result;
  switch (line[0]) {
    case '#':
    case '^':
    case '~':
    case '-':
      result.path = StrStripB(line.substr(1), ' ');
      break;
    case '@':
      result.path = StrStripB(line.substr(1), ' ');
      result.keep_file = true;
      break;
    case '/':
      result.path = StrStripB(line, ' ');
      result.keep_file = true;
      break;
    default:  // "!" comments and unknown prefixes
      break;
  }
  return result;
}

std::string QueueByNode(uint8_t OwnerKind, TProtocolQueue& Queue, bool SkipHold,
                        bool WithSizeLimit, const RecEchoMailNode& Node,
                        const OutboundReport& Report) {
  const std::string out = GetFTNOutPath(Node);
  const std::string flow = GetFTNFlowName(Node.Address);
  // Without the directory the flag cannot be written; the session then runs
  // with the file box alone.
  DirCreate(out);
  if (!CreateBusyRights(OwnerKind, out + flow, /*CheckOnly=*/false)) return "";
  QueueNodeMail(Queue, SkipHold, WithSizeLimit, Node, Report);
  return BusyFlagName(out + flow);
}

void QueueNodeMail(TProtocolQueue& Queue, bool SkipHold, bool WithSizeLimit,
                   const RecEchoMailNode& Node, const OutboundReport& Report) {
  const int64_t limit =
      WithSizeLimit ? static_cast<int64_t>(Node.FileBoxMaxKB) * 1024 : 0;
  if (Node.Enabled) {
    QueueOutbound(Queue, SkipHold, GetFTNOutPath(Node),
                  GetFTNFlowName(Node.Address), Report);
  }
  if (SendsFileBox(Node, SkipHold))
    QueueFileBox(Queue, NodeDirPath(Node.FileBoxPath), limit);
}

bool NothingToSend(const RecEchoMailNode& Node, bool SkipHold) {
  const std::string out = GetFTNOutPath(Node);
  const std::string flow = GetFTNFlowName(Node.Address);
  if (Node.Enabled) {
    const NodeMail mail = ListNodeMail(out, flow, SkipHold);
    if (!mail.flow_files.empty() || !mail.packets.empty()) return false;
  }
  const std::string box = NodeDirPath(Node.FileBoxPath);
  if (SendsFileBox(Node, SkipHold) && DirExists(box)) {
    for (const DirEntry& entry : DirList(box + "*"))
      if (!entry.IsDir) return false;
  }
  return CreateBusyRights(kOwnerKindPoller, out + flow, /*CheckOnly=*/true);
}

std::string NodeBusyFlag(const RecEchoMailNode& Node) {
  return BusyFlagName(GetFTNOutPath(Node) + GetFTNFlowName(Node.Address));
}

FlowFileUpkeep::FlowFileUpkeep(const RecEchoMailNode& Node)
    : out_(GetFTNOutPath(Node)), flow_(GetFTNFlowName(Node.Address)) {}

void FlowFileUpkeep::Strike(const std::vector<std::string>& FilePaths) {
  std::set<std::string> paths(FilePaths.begin(), FilePaths.end());
  paths.erase("");
  if (paths.empty()) return;
  // The same flow files the scan reads, hold mail included.
  if (!flow_files_) {
    flow_files_ = ListNodeMail(out_, flow_, /*skip_hold=*/false).flow_files;
  }
  std::erase_if(*flow_files_, [&](const std::string& name) {
    return !StrikeFromFlowFile(out_ + name, paths);
  });
}

void RemoveFromFLO(const RecEchoMailNode& Node, const std::string& FilePath) {
  FlowFileUpkeep(Node).Strike({FilePath});
}

void RemoveFromFLO(const RecEchoMailNode& Node,
                   const std::vector<std::string>& FilePaths) {
  FlowFileUpkeep(Node).Strike(FilePaths);
}

}  // namespace wavecall
