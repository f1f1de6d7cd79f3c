#include "app/node_scan.h"

#include "app/status.h"
#include "config/echo_node.h"
#include "outbound/busy_flag.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/str.h"

namespace wavecall {

NodeScan::NodeScan(TProtocolQueue& Queue, const RecEchoMailNode& Node,
                   bool SkipHold, bool WithSizeLimit)
    : address_(Addr2Str(Node.Address, /*WithPoint=*/true)) {
  Queue.Clear();
  HeadingLine("---");
  HeadingLine("Scanning " + address_);
  busy_flag_ = QueueByNode(kOwnerKindPoller, Queue, SkipHold, WithSizeLimit,
                           Node, FailureLine);
  if (busy_flag_.empty()) {
    FailureLine(address_ + " is busy; skipping");
    return;
  }
  PrintStatus(nullptr, 0, 1,
              "Queued " + StrI2S(Queue.EntryCount()) + " files (" +
                  StrI2S(Queue.TotalBytes()) + " bytes) to " + address_);
}

NodeScan::~NodeScan() {
  if (!busy_flag_.empty()) ReleaseBusyFlag(busy_flag_);
}

}  // namespace wavecall
