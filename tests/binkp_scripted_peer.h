#ifndef WAVECALL_TESTS_BINKP_SCRIPTED_PEER_H_
#define WAVECALL_TESTS_BINKP_SCRIPTED_PEER_H_

// A scripted BinkP answering side for end-to-end tests of faults a real
// mailer will not produce on demand. It listens on a loopback address,
// takes one connection on its own thread and runs the script on it. Frames
// are coded here independently of the program's own frame code.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wavecall::e2e {

// One frame as read from the caller.
struct PeerFrame {
  bool ok = false;  // false: the connection ended or timed out
  bool data = false;
  uint8_t command = 0;
  std::string body;
};

// The connection as the script sees it. Every read waits at most 10 s.
class PeerLink {
 public:
  explicit PeerLink(int fd) : fd_(fd) {}
  PeerFrame Read();
  // Reads until a command frame with `command` arrives; data frames and
  // other commands before it are dropped. Returns it (ok false at the end).
  PeerFrame ReadUntil(uint8_t command);
  void Command(uint8_t command, const std::string& argument);
  void Data(const std::string& bytes);
  // The usual answering side of the handshake: SYS, `info` (more M_NUL
  // lines), OPT, the address, then M_OK after the caller's password.
  void Greet(const std::string& address,
             const std::vector<std::string>& info = {});
  // Sends `bytes` as they stand (a frame cut short, say).
  void Raw(const std::string& bytes) { Send(bytes); }
  // Ends the connection at once.
  void Close();

 private:
  bool ReadExact(std::string* out, std::size_t n);
  void Send(const std::string& bytes);
  int fd_;
};

class ScriptedBinkPPeer {
 public:
  using Script = std::function<void(PeerLink&)>;
  // Listens on `host` ("127.0.0.1" or "::1") on a free port; the script
  // runs once a caller connects.
  ScriptedBinkPPeer(const std::string& host, Script script);
  // Waits (bounded) for the script to end and closes everything.
  ~ScriptedBinkPPeer();
  ScriptedBinkPPeer(const ScriptedBinkPPeer&) = delete;
  ScriptedBinkPPeer& operator=(const ScriptedBinkPPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // The node's BinkPServer for this peer.
  std::string server() const;

 private:
  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace wavecall::e2e

#endif  // WAVECALL_TESTS_BINKP_SCRIPTED_PEER_H_
