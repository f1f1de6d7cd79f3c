/*
 * Plays the answering end of a BinkP link over a plain socket, building and parsing the frame
 * headers by hand. The constructor listens and starts a thread that waits for a caller, wraps the
 * accepted socket in a PeerLink, runs the script and closes the link. Reads go through ReadExact
 * and writes through Send. The destructor has to wake and join that thread before it closes the
 * listening socket.
 */
#include "tests/binkp_scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "testing/process.h"

namespace wavecall::e2e {
namespace {

constexpr int kWaitMs = 10000;
constexpr uint8_t kNul = 0, kAdr = 1, kPwd = 2, kOk = 4;

}  // namespace

// kWaitMs limits each wait for more bytes, not the whole read. With n = 0 it succeeds at once and
// leaves an empty string, which is how a frame without a body is read.
bool PeerLink::ReadExact(std::string* out, std::size_t n) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return false;
    char buf[65536];
    const ssize_t got =
        recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

PeerFrame PeerLink::Read() {
  PeerFrame f;
  std::string header;
  if (!ReadExact(&header, 2)) return f;
  const unsigned value =
      static_cast<uint8_t>(header[0]) << 8 | static_cast<uint8_t>(header[1]);
  // The top bit marks a command frame and the other 15 bits are the length, so 0x80 0x07 is a
  // command of 7 bytes: its code and 6 of argument.
  f.data = (value & 0x8000) == 0;
  std::size_t length = value & 0x7fff;
  if (!f.data) {
    std::string code;
    if (length == 0 || !ReadExact(&code, 1)) return f;
    f.command = static_cast<uint8_t>(code[0]);
    --length;
  }
  if (!ReadExact(&f.body, length)) return f;
  f.ok = true;
  return f;
}

PeerFrame PeerLink::ReadUntil(uint8_t command) {
  for (;;) {
    PeerFrame f = Read();
    if (!f.ok || (!f.data && f.command == command)) return f;
  }
}

// MSG_NOSIGNAL keeps a caller that hung up from killing the test with SIGPIPE. A failed send just
// ends the loop, and the script is not told.
void PeerLink::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void PeerLink::Command(uint8_t command, const std::string& argument) {
  // The length counts the command byte, so an argument may hold at most 32766 bytes.
  const std::size_t length = argument.size() + 1;
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | (length >> 8)));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(command));
  Send(frame + argument);
}

void PeerLink::Data(const std::string& bytes) {
  std::string frame;
  frame.push_back(static_cast<char>(bytes.size() >> 8));
  frame.push_back(static_cast<char>(bytes.size() & 0xff));
  Send(frame + bytes);
}

void PeerLink::Greet(const std::string& address,
                     const std::vector<std::string>& info) {
  Command(kNul, "SYS Scripted Peer");
  for (const std::string& line : info) Command(kNul, line);
  Command(kNul, "OPT NR");
  Command(kAdr, address);
  if (ReadUntil(kPwd).ok) Command(kOk, "secure");
}

void PeerLink::Close() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  fd_ = -1;
}

ScriptedBinkPPeer::ScriptedBinkPPeer(const std::string& host, Script script)
    : host_(host) {
  uint16_t port = 0;
  const int fd = testing::ListenOn(host, &port, 1);
  if (fd < 0) return;
  port_ = port;
  listen_fd_ = fd;
  thread_ = std::thread([fd, script = std::move(script)] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0 || (p.revents & POLLIN) == 0) return;
    const int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    PeerLink link(conn);
    script(link);
    link.Close();
  });
}

ScriptedBinkPPeer::~ScriptedBinkPPeer() {
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);  // ends a wait
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string ScriptedBinkPPeer::server() const {
  // A colon means IPv6, which needs brackets to set the port apart: "::1" becomes "[::1]:port".
  const std::string host =
      host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_);
}

}  // namespace wavecall::e2e
