#ifndef WAVECALL_APP_SESSIONS_H_
#define WAVECALL_APP_SESSIONS_H_

namespace wavecall {

class TProtocolQueue;
struct RecEchoMailNode;

// The three poll sessions share one signature: they clear and refill the
// queue, exchange files with the node and return true iff the node counts
// as polled. They may add to the node's counters; they never save it.
bool PollNodeBinkP(bool SendOnly, TProtocolQueue& Queue, RecEchoMailNode& Node);
bool PollNodeFTP(bool SendOnly, TProtocolQueue& Queue, RecEchoMailNode& Node);
bool PollNodeDirectory(bool SendOnly, TProtocolQueue& Queue,
                       RecEchoMailNode& Node);

}  // namespace wavecall

#endif  // WAVECALL_APP_SESSIONS_H_
