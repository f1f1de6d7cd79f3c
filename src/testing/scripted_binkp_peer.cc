/*
 * Plays the answering side of a binkp session for tests, over plain TCP or TLS, as directed by a
 * script. Serve starts a thread that accepts one connection, wraps it in a PeerLink and runs the
 * script on it. Received bytes pass through ReadSome and Fill into the buffer in_, from which
 * ReadFrame cuts frames and notes them in the shared PeerRecord; the test's thread copies them out
 * under the record's mutex. A failed read or write sets broken_, after which sends do nothing and
 * no new frame is read. Each Serve joins the previous thread before it clears the record.
 */
#include "testing/scripted_binkp_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <mutex>
#include <sstream>

#include "testing/process.h"

#if WAVECALL_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace wavecall::testing {

using Clock = std::chrono::steady_clock;

namespace {

// The largest length that fits the 15 bits a frame header has for it.
constexpr size_t kMaxData = 32767;
constexpr auto kSlice = std::chrono::milliseconds(50);
// When nobody connects within this time, the thread ends without running the script.
constexpr auto kAcceptWait = std::chrono::seconds(60);

// Waits in slices, so that a stop is seen, until `fd` has input or the
// deadline passes. Returns true iff there is input (or its end).
bool PollIn(int fd, Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (!stop && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kSlice.count())) > 0) return true;
  }
  return false;
}

// The top bit of the first byte marks a command; the other 15 bits hold the length, high byte
// first. A command of length 6 gives 80 06 in hex, and 300 bytes of data give 01 2c.
std::string Header(size_t length, bool command) {
  std::string h(2, '\0');
  h[0] = static_cast<char>((command ? 0x80 : 0) | ((length >> 8) & 0x7f));
  h[1] = static_cast<char>(length & 0xff);
  return h;
}

// The names are indexed by command number, so their order must not change. A number past the
// table, such as 11, becomes "M_11".
std::string CommandName(uint8_t command) {
  static const char* const kNames[] = {"M_NUL", "M_ADR", "M_PWD", "M_FILE",
                                       "M_OK",  "M_EOB", "M_GOT", "M_ERR",
                                       "M_BSY", "M_GET", "M_SKIP"};
  if (command < std::size(kNames)) return kNames[command];
  return "M_" + std::to_string(command);
}

std::string Describe(const PeerFrame& f) {
  if (f.data) return "data " + std::to_string(f.body.size());
  const std::string name = CommandName(f.command);
  return f.body.empty() ? name : name + " " + f.body;
}

// Splits the wait into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A wait of 0
// would switch the socket's time-outs off.
void SetTimeouts(int fd, std::chrono::milliseconds wait) {
  const long ms = static_cast<long>(wait.count());
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// What the caller sent on one connection. Written by the script's thread,
// read by the test's.
struct PeerRecord {
  mutable std::mutex mutex;
  std::vector<std::string> received;  // every frame, as Received() shows it
  std::vector<PeerFrame> commands;    // the command frames
  std::map<std::string, std::string> files;
  bool tls = false;
};

// The server side of a TLS session over a connected socket.
class PeerTls {
 public:
  // Accept must succeed before any of the other calls, since they use ssl_ unchecked. PeerLink
  // keeps to this by storing the object only after the handshake.
  PeerTls() = default;
  ~PeerTls();
  PeerTls(const PeerTls&) = delete;
  PeerTls& operator=(const PeerTls&) = delete;

  bool Accept(int fd, const std::string& cert, bool tls11_only);
  // Returns true iff decrypted bytes wait to be read.
  bool Pending() const;
  int Read(char* buffer, int size);
  bool Write(const std::string& bytes);
  void Shutdown();

 private:
#if WAVECALL_TLS
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
#endif
};

#if WAVECALL_TLS

PeerTls::~PeerTls() {
  // Freeing the session leaves the socket open, as SSL_set_fd does not hand over ownership;
  // PeerLink closes it.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ERR_clear_error();
}

bool PeerTls::Accept(int fd, const std::string& cert, bool tls11_only) {
  IgnoreBrokenPipes();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (tls11_only) {
    // OpenSSL may refuse these old protocol versions at its higher security levels, so the level
    // is lowered before the range is set to TLS 1.0 and 1.1.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
  }
  // `cert` is a path without its ending: "dir/a" loads dir/a.crt and dir/a.key.
  if (SSL_CTX_use_certificate_file(ctx_, (cert + ".crt").c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, (cert + ".key").c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd);
  return SSL_accept(ssl_) == 1;
}

bool PeerTls::Pending() const { return SSL_pending(ssl_) > 0; }

int PeerTls::Read(char* buffer, int size) {
  return SSL_read(ssl_, buffer, size);
}

// Empty input is answered here because SSL_write does not define what a length of 0 does.
bool PeerTls::Write(const std::string& bytes) {
  return bytes.empty() ||
         SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

void PeerTls::Shutdown() { SSL_shutdown(ssl_); }

#else  // a build without TLS: the switch fails

PeerTls::~PeerTls() = default;
bool PeerTls::Accept(int, const std::string&, bool) { return false; }
bool PeerTls::Pending() const { return false; }
int PeerTls::Read(char*, int) { return -1; }
bool PeerTls::Write(const std::string&) { return false; }
void PeerTls::Shutdown() {}

#endif  // WAVECALL_TLS

// Keeps the first three words and drops the offset: "a.txt 10 5 0" becomes "a.txt 10 5".
std::string GotArgument(const std::string& file_argument) {
  std::istringstream words(file_argument);
  std::string name, size, time;
  words >> name >> size >> time;
  return name + " " + size + " " + time;
}

PeerLink::PeerLink(int fd, PeerRecord& record, const std::atomic<bool>& stop)
    : fd_(fd), record_(record), stop_(stop) {
  // Sends small frames at once instead of holding them back to be joined with later ones.
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SetTimeouts(fd_, wait_);
}

PeerLink::~PeerLink() { Close(); }

void PeerLink::set_wait(std::chrono::milliseconds wait) {
  wait_ = wait;
  if (fd_ >= 0) SetTimeouts(fd_, wait_);
}

void PeerLink::Send(const std::string& bytes) {
  if (broken_) return;
  if (tls_) {
    broken_ = !tls_->Write(bytes);
    return;
  }
  // send may take only part of the bytes, so the loop goes on from where it stopped. A send
  // time-out counts as a broken link.
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n =
        send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      broken_ = true;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

// The command byte counts towards the length, hence the 1 added to the argument's size.
void PeerLink::Command(uint8_t command, const std::string& argument) {
  Send(Header(argument.size() + 1, true) + static_cast<char>(command) +
       argument);
}

// Takes at most kMaxData bytes, because Header keeps only 15 bits of the length.
void PeerLink::Data(const std::string& bytes) {
  Send(Header(bytes.size(), false) + bytes);
}

void PeerLink::Raw(const std::string& bytes) { Send(bytes); }

void PeerLink::SendFile(const PeerFile& file) {
  Command(M_FILE, file.name + " " + std::to_string(file.content.size()) + " " +
                      std::to_string(file.time) + " 0");
  // A file of 70000 bytes goes out as frames of 32767, 32767 and 4466 bytes; an empty file sends
  // no data frame.
  for (size_t at = 0; at < file.content.size(); at += kMaxData) {
    Data(file.content.substr(at, kMaxData));
  }
}

bool PeerLink::WaitReadable() {
  // Bytes that TLS has already decrypted are no longer in the socket, so poll alone would wait for
  // input that is already here.
  if (tls_ && tls_->Pending()) return true;
  return PollIn(fd_, Clock::now() + wait_, stop_);
}

// Makes at least `count` unread bytes available in in_, where everything before in_pos_ is used
// up. The used part is erased only once it exceeds 1 MiB, which saves moving the rest after each
// frame. Bytes already buffered satisfy a call even on a broken link.
bool PeerLink::Fill(size_t count) {
  if (in_pos_ > (1u << 20)) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  char buffer[65536];
  while (!broken_ && in_.size() - in_pos_ < count) {
    const long got = ReadSome(buffer, sizeof buffer);
    if (got <= 0) {
      broken_ = true;
      break;
    }
    in_.append(buffer, static_cast<size_t>(got));
  }
  return in_.size() - in_pos_ >= count;
}

// Silence for the whole wait, or a stop, returns -1, so Fill treats it like a lost connection.
long PeerLink::ReadSome(char* buffer, size_t size) {
  if (!WaitReadable()) return -1;
  if (tls_) return tls_->Read(buffer, static_cast<int>(size));
  return static_cast<long>(recv(fd_, buffer, size, 0));
}

PeerFrame PeerLink::ReadFrame() {
  PeerFrame f;
  if (!Fill(2)) return f;
  // `h` points into in_, which the second Fill may move, so the length and the kind are taken from
  // it first.
  const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
  const size_t length = (h[0] & 0x7fu) << 8 | h[1];
  f.data = (h[0] & 0x80) == 0;
  if (!f.data && length == 0) broken_ = true;  // no room for the command
  if (broken_ || !Fill(2 + length)) return f;
  // For the header 80 06 the body starts after the two header bytes and the command byte, and is 5
  // bytes long.
  const size_t start = in_pos_ + 2 + (f.data ? 0 : 1);
  if (!f.data) f.command = static_cast<uint8_t>(in_[in_pos_ + 2]);
  f.body.assign(in_, start, in_pos_ + 2 + length - start);
  in_pos_ += 2 + length;
  f.ok = true;
  // Frames are recorded as they are parsed, so one that ReadData sets aside keeps its place in the
  // order and is not recorded again when Read returns it.
  std::lock_guard<std::mutex> lock(record_.mutex);
  record_.received.push_back(Describe(f));
  if (!f.data) record_.commands.push_back(f);
  return f;
}

PeerFrame PeerLink::Read() {
  if (pending_.empty()) return ReadFrame();
  PeerFrame f = std::move(pending_.front());
  pending_.pop_front();
  return f;
}

PeerFrame PeerLink::ReadCommand() {
  for (;;) {
    PeerFrame f = Read();
    if (!f.ok || !f.data) return f;
  }
}

PeerFrame PeerLink::ReadUntil(uint8_t command) {
  for (;;) {
    PeerFrame f = Read();
    if (!f.ok || f.Is(command)) return f;
  }
}

PeerFrame PeerLink::ReadUntil(uint8_t command, const std::string& argument) {
  for (;;) {
    PeerFrame f = ReadUntil(command);
    if (!f.ok || f.body == argument) return f;
  }
}

// Data frames before the command are skipped, and the command is used up even when it does not
// match.
bool PeerLink::Expect(uint8_t command, const std::string& argument) {
  const PeerFrame f = ReadCommand();
  return f.Is(command) && f.body == argument;
}

std::string PeerLink::ReadData(size_t size) {
  std::string data;
  while (data.size() < size) {
    // Reads past pending_ on purpose: Read would hand back the commands set aside below, and the
    // loop would make no progress. Frames are taken whole, so the result can exceed `size`, and it
    // is shorter when the link fails.
    PeerFrame f = ReadFrame();
    if (!f.ok) break;
    if (f.data) {
      data += f.body;
    } else {
      pending_.push_back(std::move(f));
    }
  }
  return data;
}

std::string PeerLink::ReceiveFile(const PeerFrame& file) {
  std::istringstream words(file.body);
  std::string name;
  size_t size = 0, offset = 0;
  int64_t time = 0;
  words >> name >> size >> time >> offset;
  // Only the part after the offset is expected: size 1000 at offset 400 leaves 600 bytes. What
  // arrived is stored under the name even when it is short.
  std::string data = ReadData(size > offset ? size - offset : 0);
  std::lock_guard<std::mutex> lock(record_.mutex);
  record_.files[name] = data;
  return data;
}

void PeerLink::Drain() {
  while (Read().ok) {
  }
}

void PeerLink::Introduce(const PeerGreeting& greeting) {
  Command(M_NUL, "SYS Scripted Peer");
  for (const std::string& line : greeting.info) Command(M_NUL, line);
  Command(M_NUL, "OPT " + greeting.options);
  Command(M_ADR, greeting.address);
}

// Returns true once M_PWD has been answered with M_OK, whatever the password is. A TLS offer is
// taken up only when the greeting has a certificate; frames of other kinds are passed over.
bool PeerLink::Greet(const PeerGreeting& greeting) {
  Introduce(greeting);
  for (;;) {
    const PeerFrame f = Read();
    if (!f.ok || f.Is(M_ERR)) return false;
    if (f.Is(M_PWD)) {
      Command(M_OK, greeting.ok);
      return true;
    }
    if (f.Is(M_NUL) && f.body == "TLS" && !greeting.cert.empty()) {
      Command(M_NUL, "TLS");
      if (!StartTls(greeting.cert, greeting.tls11_only)) return false;
    }
  }
}

bool PeerLink::StartTls(const std::string& cert, bool tls11_only) {
  // The caller waits for the answer to its M_NUL "TLS" before its TLS
  // handshake: plain bytes still unread here would be lost to TLS.
  if (broken_ || tls_ || in_pos_ != in_.size()) return false;
  auto tls = std::make_unique<PeerTls>();
  // The handshake runs on a local object, so a tls_ that is set means a finished handshake.
  if (!tls->Accept(fd_, cert, tls11_only)) {
    broken_ = true;
    return false;
  }
  tls_ = std::move(tls);
  std::lock_guard<std::mutex> lock(record_.mutex);
  record_.tls = true;
  return true;
}

bool PeerLink::Transfer(const std::vector<PeerFile>& files) {
  for (const PeerFile& file : files) SendFile(file);
  // Our M_EOB goes out when as many M_GOT frames have come as files were sent, or at once when
  // there are none to send; the names in them are not compared. The loop then ends when the
  // caller's M_EOB is in too, in either order.
  size_t confirmed = 0;
  bool our_eob = files.empty(), their_eob = false;
  if (our_eob) Command(M_EOB, "");
  while (!(our_eob && their_eob)) {
    const PeerFrame f = Read();
    if (!f.ok || f.Is(M_ERR)) return false;
    if (f.Is(M_FILE)) {
      ReceiveFile(f);
      Command(M_GOT, GotArgument(f.body));
    } else if (f.Is(M_GOT) && ++confirmed == files.size()) {
      Command(M_EOB, "");
      our_eob = true;
    } else if (f.Is(M_EOB)) {
      their_eob = true;
    }
  }
  return true;
}

void PeerLink::Pause(std::chrono::milliseconds time) {
  const auto deadline = Clock::now() + time;
  while (!stop_ && Clock::now() < deadline) std::this_thread::sleep_for(kSlice);
}

void PeerLink::Close() {
  if (fd_ < 0) return;
  // The TLS closing notice needs the session and the open socket, so it comes first; a broken link
  // skips it. Setting fd_ to -1 makes a second Close do nothing.
  if (tls_ && !broken_) tls_->Shutdown();
  tls_.reset();
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  fd_ = -1;
  broken_ = true;
}

ScriptedBinkPPeer::ScriptedBinkPPeer(const std::string& host)
    : host_(host), record_(std::make_unique<PeerRecord>()) {
  // Listening starts here, so the port is known and a caller can already connect before Serve is
  // called.
  listen_fd_ = ListenOn(host, &port_, 4);
}

ScriptedBinkPPeer::ScriptedBinkPPeer(const std::string& host, Script script)
    : ScriptedBinkPPeer(host) {
  Serve(std::move(script));
}

ScriptedBinkPPeer::~ScriptedBinkPPeer() {
  // The flag is set before the join, or a thread waiting for a connection could hold this up for
  // kAcceptWait. The listener is closed only when that thread no longer uses it.
  stop_ = true;
  Wait();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string ScriptedBinkPPeer::server() const {
  const bool v6 = host_.find(':') != std::string::npos;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 4000
  // gives "[::1]:4000".
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void ScriptedBinkPPeer::Serve(Script script) {
  Wait();
  if (!ok()) return;
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->received.clear();
    record_->commands.clear();
    record_->files.clear();
    record_->tls = false;
  }
  thread_ = std::thread([this, script = std::move(script)] {
    if (!PollIn(listen_fd_, Clock::now() + kAcceptWait, stop_)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The link lives only as long as the script, so the connection closes when the script returns.
    PeerLink link(fd, *record_, stop_);
    script(link);
  });
}

void ScriptedBinkPPeer::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedBinkPPeer::Received() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  // Returns a copy, as the script's thread may still be adding frames once the lock is released.
  return record_->received;
}

std::vector<std::string> ScriptedBinkPPeer::Arguments(uint8_t command) const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  std::vector<std::string> out;
  for (const PeerFrame& f : record_->commands) {
    if (f.command == command) out.push_back(f.body);
  }
  return out;
}

std::map<std::string, std::string> ScriptedBinkPPeer::Files() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->files;
}

bool ScriptedBinkPPeer::tls() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->tls;
}

}  // namespace wavecall::testing
