#ifndef WAVECALL_APP_POLL_H_
#define WAVECALL_APP_POLL_H_

#include <string>

namespace wavecall {

// SEND (SendOnly) and FORCE/FORCED: polls every enabled node, or only
// those whose session type name equals SessionTypeName (upper case; empty
// or "ALL" for every type), and stamps the nodes polled. With Jobs above 1
// up to that many nodes are polled at once, each in a process of its own,
// and each node's status lines come out as one block when it is done.
void PollAll(bool SendOnly, const std::string& SessionTypeName, int Jobs = 1);

// Polls the one enabled node whose address text is AddrText, or the node
// the nodelist holds for it. Returns false when the address is neither
// configured nor in the nodelist.
bool PollByAddress(const std::string& AddrText);

}  // namespace wavecall

#endif  // WAVECALL_APP_POLL_H_
