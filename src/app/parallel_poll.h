#ifndef WAVECALL_APP_PARALLEL_POLL_H_
#define WAVECALL_APP_PARALLEL_POLL_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "config/echo_node.h"

namespace wavecall {

// One link to poll: its node record and where the node file holds it.
struct PollTarget {
  RecEchoMailNode node;
  int32_t index = 0;  // the record's number in the node file, from 0
};

// Polls every target with `poll`, each in a child process of its own, up
// to `jobs` at once, started in the order of `targets`. Two targets with
// the same busy flag (one node listed twice) never run at once: the second
// waits for the first, as it would in a run one after the other.
//
// A child's status lines are held back and come out in the parent as one
// block when it ends, on the console and in the log alike, never mixed
// with another's; then `done` gets the target with the node as the poll
// left it (its totals) and whether it counts as polled. Blocks and calls
// come in the order the children finish. A child that ends without its
// report counts as not polled and is reported.
//
// When the run is interrupted (support/interrupt.h), no further child is
// started and the signal is passed on to the running ones, once: they wind
// their polls down and report as usual.
void PollInParallel(
    std::vector<PollTarget> targets, int jobs,
    const std::function<bool(RecEchoMailNode& node)>& poll,
    const std::function<void(const PollTarget& target, bool polled)>& done);

}  // namespace wavecall

#endif  // WAVECALL_APP_PARALLEL_POLL_H_
