#ifndef WAVECALL_APP_NODELIST_POLL_H_
#define WAVECALL_APP_NODELIST_POLL_H_

#include <string>

namespace wavecall {

class TProtocolQueue;

// Polls an address that is not configured through its nodelist entry, by
// BinkP with default settings. Returns true iff the nodelist holds the
// address (once or more).
bool PollFromNodelist(const std::string& AddrText, TProtocolQueue& Queue);

}  // namespace wavecall

#endif  // WAVECALL_APP_NODELIST_POLL_H_
