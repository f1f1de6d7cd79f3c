#ifndef WAVECALL_TESTING_SCRIPTED_BINKP_PEER_H_
#define WAVECALL_TESTING_SCRIPTED_BINKP_PEER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wavecall::testing {

// The BinkP command codes, written here apart from the program's own frame
// code so that the peer checks it rather than shares its mistakes.
inline constexpr uint8_t M_NUL = 0, M_ADR = 1, M_PWD = 2, M_FILE = 3, M_OK = 4,
                         M_EOB = 5, M_GOT = 6, M_ERR = 7, M_BSY = 8, M_GET = 9,
                         M_SKIP = 10;

// One frame as read from the caller.
struct PeerFrame {
  bool ok = false;  // false: the connection ended, failed or stayed silent
  bool data = false;
  uint8_t command = 0;  // of a command frame
  std::string body;     // the argument text, or the data
  // Returns true iff this is a command frame with `code`.
  bool Is(uint8_t code) const { return ok && !data && command == code; }
};

// The answer to an M_FILE argument "name size time offset" by M_GOT or
// M_GET: "name size time".
std::string GotArgument(const std::string& file_argument);

// How the peer answers the caller's greeting (PeerLink::Greet). Every
// member has an initializer, so that designated initializers may leave any
// of them out without a warning.
struct PeerGreeting {
  std::string address = "2:5020/1234@fidonet";  // sent in M_ADR
  std::vector<std::string> info = {};           // M_NUL lines after SYS
  std::string options = "NR";                   // sent as M_NUL "OPT ..."
  // The certificate (base path of BASE.crt / BASE.key) with which the peer
  // answers the caller's M_NUL "TLS" and switches to TLS; "" for none.
  // Whether TLS is offered is up to `options`.
  std::string cert = "";
  bool tls11_only = false;    // speak TLS 1.1 at most
  std::string ok = "secure";  // the M_OK argument
};

// A file the peer sends.
struct PeerFile {
  std::string name;
  std::string content;
  int64_t time = 1700000000;
};

struct PeerRecord;
class PeerTls;

// One connection of the caller as the script sees it. Every read waits at
// most wait() for the caller, every write as long for room; once a read or
// write has failed, reads return frames that are not ok and writes do
// nothing. A frame the caller sends is recorded in the peer (Received())
// when it is first read.
class PeerLink {
 public:
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  void Command(uint8_t command, const std::string& argument);
  // One data frame (at most 32767 bytes).
  void Data(const std::string& bytes);
  // Sends `bytes` as they stand (a frame cut short, say).
  void Raw(const std::string& bytes);
  // M_FILE "name size time 0", then the content in data frames of 32767
  // bytes; written whole before anything is read, as a peer that does not
  // read while it sends would.
  void SendFile(const PeerFile& file);

  // The next frame.
  PeerFrame Read();
  // The next command frame; data frames before it are dropped.
  PeerFrame ReadCommand();
  // Reads until a command frame with `command` (and `argument`) arrives;
  // everything before it is dropped. Returns it (not ok at the end).
  PeerFrame ReadUntil(uint8_t command);
  PeerFrame ReadUntil(uint8_t command, const std::string& argument);
  // Returns true iff the next command frame is `command` with `argument`.
  bool Expect(uint8_t command, const std::string& argument);
  // Reads data frames until `size` bytes have come; returns them (fewer
  // when the connection ends). Command frames on the way are kept for the
  // next reads.
  std::string ReadData(size_t size);
  // Reads the data of the file that `file` (the caller's M_FILE) announces,
  // from its offset on, and records it in the peer's Files().
  std::string ReceiveFile(const PeerFrame& file);
  // Reads and drops frames until the caller closes or stays silent.
  void Drain();

  // The usual answering side of the handshake: M_NUL "SYS Scripted Peer",
  // the info lines, the OPT line and M_ADR; the TLS switch when the caller
  // asks for it and `greeting` has a certificate; then M_OK once the
  // caller's M_PWD has come. Returns true iff M_OK went out; false on the
  // caller's M_ERR, a failed switch, or the end of the connection.
  bool Greet(const PeerGreeting& greeting = {});
  // The first half of Greet: the frames the peer sends unasked.
  void Introduce(const PeerGreeting& greeting);
  // Runs the server side of a TLS handshake on the connection; from then
  // on every frame travels inside TLS. Returns true on success.
  bool StartTls(const std::string& cert, bool tls11_only = false);
  // The usual transfer of an answering node: sends `files`, receives the
  // caller's files and confirms each by M_GOT, sends M_EOB once all of its
  // own are confirmed, and ends when both sides have sent M_EOB. Returns
  // true iff it got that far.
  bool Transfer(const std::vector<PeerFile>& files = {});

  // Lets the time pass doing nothing (less when the peer stops).
  void Pause(std::chrono::milliseconds time);
  // Ends the connection at once (after a TLS close_notify under TLS).
  void Close();

  std::chrono::milliseconds wait() const { return wait_; }
  void set_wait(std::chrono::milliseconds wait);

 private:
  friend class ScriptedBinkPPeer;
  PeerLink(int fd, PeerRecord& record, const std::atomic<bool>& stop);

  bool WaitReadable();
  bool Fill(size_t count);
  long ReadSome(char* buffer, size_t size);
  PeerFrame ReadFrame();
  void Send(const std::string& bytes);

  int fd_;
  PeerRecord& record_;
  const std::atomic<bool>& stop_;
  std::chrono::milliseconds wait_{10000};
  bool broken_ = false;
  std::unique_ptr<PeerTls> tls_;
  std::string in_;  // bytes read from the connection
  size_t in_pos_ = 0;
  std::deque<PeerFrame> pending_;  // read ahead by ReadData
};

// A scripted BinkP answering node for tests of the faults a real mailer
// will not produce on demand. It listens on a loopback address at a free
// port and serves connections one at a time, each on its own thread with
// the script given for it. Frames are coded here independently of the
// program's frame code. The peer neither asserts nor fails a test: it
// records what the caller sent, for the test to check afterwards.
//
//   ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
//     link.Greet();
//     const PeerFrame file = link.ReadUntil(M_FILE);
//     link.Command(M_GOT, GotArgument(file.body));
//     link.Command(M_GOT, GotArgument(file.body));  // once more
//     link.Command(M_EOB, "");
//     link.ReadUntil(M_EOB);
//   });
//   ... poll the node at peer.server() ...
//   peer.Wait();
//   EXPECT_THAT(peer.Arguments(M_ERR), IsEmpty());
class ScriptedBinkPPeer {
 public:
  using Script = std::function<void(PeerLink& link)>;

  // Listens on `host` ("127.0.0.1" or "::1"); nothing is served until
  // Serve().
  explicit ScriptedBinkPPeer(const std::string& host = "127.0.0.1");
  // Listens on `host` and serves the first connection with `script`.
  ScriptedBinkPPeer(const std::string& host, Script script);
  // Stops a script that still runs (its waits end at once) and closes.
  ~ScriptedBinkPPeer();
  ScriptedBinkPPeer(const ScriptedBinkPPeer&) = delete;
  ScriptedBinkPPeer& operator=(const ScriptedBinkPPeer&) = delete;

  // Returns true iff the peer listens.
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "host:port" (the host in brackets for IPv6), a node's BinkPServer.
  std::string server() const;

  // Serves the next connection (waiting up to a minute for it) with
  // `script` on a thread of its own, once the one before has ended. What
  // the earlier connection recorded is cleared.
  void Serve(Script script);
  // Waits for the script to end; every step of it is bounded.
  void Wait();

  // What the caller sent on the last connection, in order: command frames
  // as "M_FILE a.pkt 4 1700000000 0" (the bare name for an empty
  // argument), data frames as "data 4".
  std::vector<std::string> Received() const;
  // The arguments of the caller's command frames with `command`, in order.
  std::vector<std::string> Arguments(uint8_t command) const;
  // The files received whole by ReceiveFile or Transfer, by name.
  std::map<std::string, std::string> Files() const;
  // Returns true iff the connection switched to TLS.
  bool tls() const;

 private:
  std::string host_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<PeerRecord> record_;
  std::thread thread_;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_SCRIPTED_BINKP_PEER_H_
