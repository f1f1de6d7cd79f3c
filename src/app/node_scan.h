#ifndef WAVECALL_APP_NODE_SCAN_H_
#define WAVECALL_APP_NODE_SCAN_H_

#include <string>

namespace wavecall {

class TProtocolQueue;
struct RecEchoMailNode;

// The start every poll session shares: reports "---" and "Scanning ...",
// clears the queue and fills it from the node's outbound under the node's
// busy flag, and reports the node busy or what was queued. The flag is
// erased when the object goes away, on every path out of the session.
// For a poll that only sends (SendOnly), a node with nothing waiting and no
// flag is reported as queueing nothing without taking the flag. Status
// lines held for the scan (StatusLinesHeld) are written out when the poll
// goes on beyond it to the network (every transport but the shared
// directory).
class NodeScan {
 public:
  NodeScan(TProtocolQueue& Queue, const RecEchoMailNode& Node, bool SkipHold,
           bool WithSizeLimit, bool SendOnly = false);
  ~NodeScan();
  NodeScan(const NodeScan&) = delete;
  NodeScan& operator=(const NodeScan&) = delete;

  // Returns true iff another program holds the node's busy flag; then
  // nothing was queued.
  bool busy() const { return busy_; }
  // The node's address as the status lines show it.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string busy_flag_;  // the flag taken; empty when none was
  bool busy_ = false;
};

}  // namespace wavecall

#endif  // WAVECALL_APP_NODE_SCAN_H_
