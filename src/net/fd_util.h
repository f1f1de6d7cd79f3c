#ifndef WAVECALL_NET_FD_UTIL_H_
#define WAVECALL_NET_FD_UTIL_H_

// Descriptor helpers the socket classes of this folder share.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

#include "support/interrupt.h"

namespace wavecall::fd_util {

using Clock = std::chrono::steady_clock;

// The time `wait` from now; a wait too long for the clock ends never.
inline Clock::time_point DeadlineIn(std::chrono::milliseconds wait) {
  const auto now = Clock::now();
  if (wait <= wait.zero()) return now;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(
                  Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + wait;
}

// The time left until `deadline` as poll takes it: whole milliseconds,
// rounded up so that the wait does not end early, at most `cap`.
inline int MillisLeft(
    Clock::time_point deadline,
    std::chrono::milliseconds cap = std::chrono::milliseconds(INT_MAX)) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(
      std::clamp(left, std::chrono::milliseconds(0),
                 std::min(cap, std::chrono::milliseconds(INT_MAX)))
          .count());
}

// Polls `p.fd` for `p.events` up to `timeout_ms` (negative: no limit),
// and ends at once when the run is interrupted, so no wait outlasts a
// signal. Returns 1 when the descriptor is ready (p.revents tells how), 0 on
// time-out, -1 on failure or interruption (errno EINTR then).
inline int PollOne(pollfd& p, int timeout_ms) {
  pollfd fds[2] = {p, {InterruptFd(), POLLIN, 0}};
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(fds, count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (count == 2 && fds[1].revents != 0) {
      errno = EINTR;
      return -1;
    }
    p.revents = fds[0].revents;
    return ready > 0 ? 1 : 0;
  }
}

// "[::1]" -> "::1"; anything else unchanged.
inline std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Why a connection could not be made, with the address and port tried:
// "Connection refused (127.0.0.1 port 24554)".
inline std::string ConnectFailure(const std::string& why,
                                  const std::string& address, uint16_t port) {
  return why + " (" + address + " port " + std::to_string(port) + ")";
}

// Switches `fd` between blocking and non-blocking; fcntl's result.
inline int SetBlocking(int fd, bool block) {
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL,
               block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Bytes sent on `fd` that the peer has not acknowledged yet (SIOCOUTQ);
// 0 when the system does not tell.
inline int32_t UnsentBytes(int fd) {
  int queued = 0;
  if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// Ends the connection on `fd` gracefully: shuts it down, reads and drops
// what the peer still sends until it closes, for at most `limit` (not at
// all once the run is interrupted), then closes the descriptor.
inline void DrainAndClose(int fd, std::chrono::milliseconds limit) {
  shutdown(fd, SHUT_RDWR);
  const auto deadline = DeadlineIn(limit);
  char discard[4096];
  for (;;) {
    const int left = MillisLeft(deadline);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (PollOne(p, left) <= 0) break;
    if (recv(fd, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  }
  close(fd);
}

}  // namespace wavecall::fd_util

#endif  // WAVECALL_NET_FD_UTIL_H_
