#include "app/poll.h"

#include "app/nodelist_poll.h"
#include "app/sessions.h"
#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "outbound/protocol_queue.h"
#include "support/date_time.h"
#include "support/dir_index.h"
#include "support/file.h"
#include "support/interrupt.h"
#include "support/str.h"

namespace wavecall {
namespace {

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
      return PollNodeDirectory(/*SendOnly=*/false, Queue, Node);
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
  // Nodes that share an outbound directory: it is read once for all.
  const DirIndexScope outbound_index;
  EchoNodeReader nodes(EchoNodeFileName());
  if (!nodes.Open()) {
    FailureLine("Unable to open ECHONODE.DAT");
    FailureLine(EchoNodeFileName() + ": " + IoErrorText(nodes.SysError()));
    return;
  }
  RecEchoMailNode node;
  // An interrupted run ends after the node it was interrupted in.
  for (int32_t index = 0; !Interrupted() && nodes.Next(node); ++index) {
    if (!node.Enabled) continue;
    if (type != "ALL" && GetSessionStr(node.SessionType) != type) continue;
    if (!PollNode(SendOnly, queue, node)) continue;
    ++count;
    node.LastPolled = now;
    // Only what the poll changed is written, into the record as it is on
    // disk now: edits another program made meanwhile, to this record or
    // its neighbours, survive.
    SaveEchoMailNode(node, /*Hint=*/index);
  }

  ConsoleLine("");
  PrintStatus(nullptr, 0, 1, "Polled " + StrI2S(count) + " nodes");
}

bool PollByAddress(const std::string& AddrText) {
  PrintStatus(nullptr, 0, 1,
              "Looking up address \"" + AddrText + "\" in nodelist");
  const int32_t now = CurDateUnix();
  TProtocolQueue queue;
  RecEchoMailNode node;
  if (!GetNodeByAddress(AddrText, node, /*EnabledOnly=*/true, /*ExceptID=*/-1))
    return PollFromNodelist(AddrText, queue);
  if (node.SessionType > node_format::kSessionDir) {
    FailureLine("Unknown session type " + StrI2S(node.SessionType) + " for " +
                AddrText);
    return true;
  }
  if (PollNode(/*SendOnly=*/false, queue, node)) {
    node.LastPolled = now;
    SaveEchoMailNode(node);
  }
  return true;
}

}  // namespace wavecall
