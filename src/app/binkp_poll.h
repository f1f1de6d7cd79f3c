#ifndef WAVECALL_APP_BINKP_POLL_H_
#define WAVECALL_APP_BINKP_POLL_H_

// Helpers of the BinkP poll session (PollNodeBinkP, app/sessions.h).

#include <cstdint>
#include <string>

namespace wavecall {

// Where a node's BinkPServer points.
struct BinkPHostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host", "host:port" or "[IPv6 literal]:port"; a port of 0, none or
// an empty one means 24554. A bare IPv6 literal (more than one colon, no
// brackets) is taken whole as the host.
BinkPHostPort SplitBinkPServer(const std::string& server);

// The name of an address family policy: "IPV4", "IPV6", "IPV4+IPV6",
// "IPV6+IPV4"; a value above 3 acts as 2 and is named so.
std::string BinkPFamilyName(uint8_t family);

}  // namespace wavecall

#endif  // WAVECALL_APP_BINKP_POLL_H_
