#include "app/poll.h"

#include "app/nodelist_poll.h"
#include "app/parallel_poll.h"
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

// Whether PollAll polls the record at all.
bool Selected(const RecEchoMailNode& node, const std::string& type) {
  return node.Enabled &&
         (type == "ALL" || GetSessionStr(node.SessionType) == type);
}

// Stamps a polled node with the start of the run and saves it through
// `saver`. Only what the poll changed is written, into the record as it is
// on disk now: edits another program made meanwhile, to this record or its
// neighbours, survive.
void Stamp(EchoNodeSaver& saver, RecEchoMailNode& node, int32_t now,
           int32_t index) {
  node.LastPolled = now;
  saver.Save(node, /*Hint=*/index);
}

// The selected nodes of `nodes` one after the other, in file order, the
// node file open throughout. Returns the number polled.
int PollInTurn(EchoNodeReader& nodes, bool SendOnly, const std::string& type,
               int32_t now) {
  TProtocolQueue queue;
  // Nodes that share an outbound directory: it is read once for all.
  const DirIndexScope outbound_index;
  // The lines of idle links and quick sessions go out a few together.
  const StatusLinesHeld held;
  EchoNodeSaver saver;
  int count = 0;
  RecEchoMailNode node;
  // An interrupted run ends after the node it was interrupted in.
  for (int32_t index = 0; !Interrupted() && nodes.Next(node); ++index) {
    const bool polled = Selected(node, type) && PollNode(SendOnly, queue, node);
    ResumeStatusLines();
    if (!polled) continue;
    ++count;
    Stamp(saver, node, now, index);
  }
  return count;
}

// Up to `jobs` of the selected nodes at once, each in a process of its
// own; as PollInTurn otherwise.
int PollAtOnce(EchoNodeReader& nodes, bool SendOnly, const std::string& type,
               int32_t now, int jobs) {
  std::vector<PollTarget> targets;
  RecEchoMailNode node;
  for (int32_t index = 0; nodes.Next(node); ++index) {
    if (Selected(node, type)) targets.push_back({node, index});
  }
  int count = 0;
  EchoNodeSaver saver;
  PollInParallel(
      std::move(targets), jobs,
      [SendOnly](RecEchoMailNode& polled) {
        TProtocolQueue queue;
        return PollNode(SendOnly, queue, polled);
      },
      [&count, &saver, now](const PollTarget& target, bool polled) {
        if (!polled) return;
        ++count;
        RecEchoMailNode stamped = target.node;
        Stamp(saver, stamped, now, target.index);
      });
  return count;
}

}  // namespace

void PollAll(bool SendOnly, const std::string& SessionTypeName, int Jobs) {
  const std::string type = SessionTypeName.empty() ? "ALL" : SessionTypeName;
  const int32_t now = CurDateUnix();
  ConsoleLine("Polling " + type + " nodes...");
  ConsoleLine("");

  EchoNodeReader nodes(EchoNodeFileName());
  if (!nodes.Open()) {
    FailureLine("Unable to open ECHONODE.DAT");
    FailureLine(EchoNodeFileName() + ": " + IoErrorText(nodes.SysError()));
    return;
  }
  const int count = Jobs > 1 ? PollAtOnce(nodes, SendOnly, type, now, Jobs)
                             : PollInTurn(nodes, SendOnly, type, now);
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
