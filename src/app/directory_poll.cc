// The shared-directory session: queued files are moved into the node's
// drop directory, files the node left in its pick-up directory into the
// inbound.
#include <errno.h>

#include <string>
#include <vector>

#include "app/node_scan.h"
#include "app/sessions.h"
#include "app/status.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "config/ftn_outbound.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "support/interrupt.h"

namespace wavecall {
namespace {

// FileMove; a move that takes a copy (to another file system) writes out
// the lines held so far first.
int Move(const std::string& source, const std::string& dest) {
  return FileMove(source, dest, FlushStatusLines);
}

// Moves the file into the drop directory; a file that must stay in place
// is copied instead. Returns why that failed, or "".
std::string Deliver(const RecQueueEntry& entry, const std::string& source,
                    const std::string& dest) {
  const auto taken = [&dest] { return dest + " exists already"; };
  if (entry.keep_file) {
    if (FileExist(dest)) return taken();
    FlushStatusLines();
    return FileCopy(source, dest, /*keep_time=*/true) ? "" : IoErrorText(errno);
  }
  if (Move(source, dest) == 0) return "";
  return errno == EEXIST ? taken() : IoErrorText(errno);
}

void SendQueued(const TProtocolQueue& Queue, const RecEchoMailNode& Node) {
  const std::string drop = NodeDirPath(Node.DirDropPath);
  // Lines of delivered files are struck together at the end; a line whose
  // file is gone is passed over by every later scan meanwhile.
  std::vector<std::string> delivered;
  for (uint16_t i = 1; i <= Queue.EntryCount() && !Interrupted(); ++i) {
    const RecQueueEntry& entry = Queue.Entry(i);
    const std::string source = entry.SourceDir + entry.SourceName;
    const std::string dest =
        GetFTNBundleExt(/*NextOnly=*/false, drop + entry.SendAs);
    StatusLine("Move " + source + " to " + dest);
    // An empty drop path names no directory: the file would land in the
    // current directory.
    const std::string why = drop.empty() ? "The link has no DirDropPath"
                                         : Deliver(entry, source, dest);
    if (!why.empty()) {
      FailureLine("Failed to move to " + dest);
      FailureLine(why);
      continue;
    }
    delivered.push_back(source);
  }
  RemoveFromFLO(Node, delivered);
}

void ReceivePickup(const RecEchoMailNode& Node) {
  const std::string pickup = NodeDirPath(Node.DirPickupPath);
  // An empty pick-up path names no directory; listing "*" would take every
  // file of the current directory, the installation's own among them.
  if (pickup.empty()) return;
  for (const DirEntry& entry : DirList(pickup + "*")) {
    if (Interrupted()) return;
    // A copy still being written by the other side is taken next time;
    // pipes and devices are no mail.
    if (!entry.IsRegular || FileIsTemp(entry.Name)) continue;
    StatusLine("Move " + pickup + entry.Name + " to " + bbsCfg.InboundDir);
    const std::string dest = bbsCfg.InboundDir + entry.Name;
    if (Move(pickup + entry.Name, dest) != 0 && errno != EEXIST) {
      FailureLine("Failed to move to " + dest);
      FailureLine(IoErrorText(errno));
      continue;
    }
    TouchEchomailIn();
  }
}

}  // namespace

bool PollNodeDirectory(bool SendOnly, TProtocolQueue& Queue,
                       RecEchoMailNode& Node) {
  // Renames take microseconds: the session's lines are held, to go out
  // together with others (a copy writes them out first).
  const StatusLinesHeld held;
  const NodeScan scan(Queue, Node, /*SkipHold=*/false,
                      /*WithSizeLimit=*/false);
  if (scan.busy()) return true;
  if (SendOnly && Queue.EntryCount() == 0) return true;
  StatusLine("Polling DIRECTORY node " + scan.address());
  SendQueued(Queue, Node);
  ReceivePickup(Node);
  return true;
}

}  // namespace wavecall
