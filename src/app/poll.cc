#include "app/poll.h"

#include <memory>

#include "app/nodelist_poll.h"
#include "app/sessions.h"
#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "outbound/protocol_queue.h"
#include "support/date_time.h"
#include "support/file_buffer.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr int32_t kScanBufferSize = 8192;

// Runs the session of the node's transport; false for a node of an unknown
// type, which gets no session and is not counted.
bool PollNode(bool SendOnly, TProtocolQueue& Queue, RecEchoMailNode& Node) {
  switch (Node.SessionType) {
    case node_format::kSessionBinkP:
      return PollNodeBinkP(SendOnly, Queue, Node);
    case node_format::kSessionFTP:
      return PollNodeFTP(SendOnly, Queue, Node);
    case node_format::kSessionDir:
      // The shared-directory transport always exchanges both ways.
      return PollNodeDirectory(false, Queue, Node);
    default:
      return false;
  }
}

}  // namespace

void PollAll(bool SendOnly, const std::string& SessionTypeName) {
  const std::string type = SessionTypeName.empty() ? "ALL" : SessionTypeName;
  const int32_t now = CurDateUnix();
  ConsoleLine("Polling " + type + " nodes...");
  ConsoleLine("");

  int count = 0;
  TProtocolQueue queue;
  std::unique_ptr<TFileBuffer> file;
  if (!FBOpen(file, EchoNodeFileName(), kScanBufferSize,
              node_format::kEchoNodeSize, TFileBuffer::kOpenExisting,
              kOpenReadWrite, 0)) {
    ConsoleLine("Unable to open ECHONODE.DAT");
    return;
  }
  std::array<uint8_t, node_format::kEchoNodeSize> raw{};
  while (!file->Eof()) {
    // A trailing partial record is not a node: it is never polled or
    // rewritten. Nothing readable follows it, nor a read error.
    if (!file->ReadRecord(raw.data())) break;
    RecEchoMailNode node = DecodeEchoMailNode(raw.data());
    if (!node.Enabled) continue;
    if (type != "ALL" && GetSessionStr(node.SessionType) != type) continue;
    if (!PollNode(SendOnly, queue, node)) continue;
    ++count;
    node.LastPolled = now;
    // Only this record is written, and only what the poll changed: the
    // scan's buffer never flushes neighbours another program may have
    // edited meanwhile.
    SaveEchoMailNode(node);
  }
  file.reset();

  ConsoleLine("");
  PrintStatus(nullptr, 0, 1, "Polled " + StrI2S(count) + " nodes");
}

bool PollByAddress(const std::string& AddrText) {
  PrintStatus(nullptr, 0, 1,
              "Looking up address \"" + AddrText + "\" in nodelist");
  const int32_t now = CurDateUnix();
  TProtocolQueue queue;
  RecEchoMailNode node;
  if (!GetNodeByAddress(AddrText, node, true, -1))
    return PollFromNodelist(AddrText, queue);
  if (node.SessionType > node_format::kSessionDir) {
    PrintStatus(nullptr, 0, 1,
                "Unknown session type " + StrI2S(node.SessionType) + " for " +
                    AddrText);
    return true;
  }
  if (PollNode(false, queue, node)) {
    node.LastPolled = now;
    SaveEchoMailNode(node);
  }
  return true;
}

}  // namespace wavecall
