#include "app/node_scan.h"

#include "app/status.h"
#include "config/echo_node.h"
#include "outbound/busy_flag.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/str.h"

namespace wavecall {

NodeScan::NodeScan(TProtocolQueue& Queue, const RecEchoMailNode& Node,
                   bool SkipHold, bool WithSizeLimit, bool SendOnly)
    : address_(Addr2Str(Node.Address, /*WithPoint=*/true)) {
  Queue.Clear();
  HeadingLine("---");
  HeadingLine("Scanning " + address_);
  // Nothing to guard: creating and erasing the flag would be all the work
  // a run over many idle links does.
  if (!SendOnly || !NothingToSend(Node, SkipHold)) {
    busy_flag_ = QueueByNode(kOwnerKindPoller, Queue, SkipHold, WithSizeLimit,
                             Node, FailureLine);
    busy_ = busy_flag_.empty();
  }
  if (busy_) {
    FailureLine(address_ + " is busy; skipping");
    return;
  }
  PrintStatus(nullptr, 0, 1,
              "Queued " + StrI2S(Queue.EntryCount()) + " files (" +
                  StrI2S(Queue.TotalBytes()) + " bytes) to " + address_);
  // The poll goes on, to the network perhaps: its lines must show as they
  // come. A shared-directory session goes to no network: its lines stay
  // held.
  if (Node.SessionType != node_format::kSessionDir &&
      (!SendOnly || Queue.EntryCount() != 0)) {
    ReleaseStatusLines();
  }
}

NodeScan::~NodeScan() {
  if (!busy_flag_.empty()) ReleaseBusyFlag(busy_flag_);
}

}  // namespace wavecall
