// binkp_tls_hub CERT EXPECT SEND: a scripted BinkP answering node for the
// TLS benchmark. It listens on a free port of 127.0.0.1, prints the port
// and then "ready", and serves one session: it offers TLS (switched in band
// on the caller's M_NUL "TLS", with the certificate CERT.crt / CERT.key),
// accepts any password, sends the file SEND (unless "-") in data frames of
// 32767 bytes, and takes from the caller one file, which must be the file
// EXPECT byte for byte (unless "-"), confirming it by M_GOT. At the end it
// prints "session WALL CPU": the seconds from the caller's connection to
// the end of the session and the processor seconds of the busiest of the
// hub's three threads meanwhile, which tell whether it kept up. Exits with
// 0 iff the session ended well.
//
// The hub has its own frame code rather than the test kit's scripted peer:
// it must send and receive faster than wavecall, and the kit's peer, which
// copies and records every frame and reads and writes on one thread, set
// the pace of plain uploads itself (a fifth slower than against this hub).
// This one compares received bytes in place with the mapped file, writes
// nothing to disk, and leaves the socket to two threads of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFile = 3, kOk = 4, kEob = 5, kGot = 6, kErr = 7, kPwd = 2;
constexpr size_t kFrame = 32767;
constexpr size_t kChunk = 65536;  // read from the socket at once

// A file mapped whole (and read in) before the session.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    size_ = static_cast<size_t>(st.st_size);
    void* map =
        mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (map != MAP_FAILED) bytes_ = static_cast<const char*>(map);
  }
  ~Mapped() {
    if (bytes_ != nullptr) munmap(const_cast<char*>(bytes_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  const char* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  const char* bytes_ = nullptr;
  size_t size_ = 0;
};

// Chunks of bytes handed from one thread to another; at most kLimit wait,
// so that a producer faster than its consumer does not fill the memory.
class Chunks {
 public:
  // Waits for room; drops the chunk once the queue is closed.
  void Push(std::string chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return closed_ || chunks_.size() < kLimit; });
    if (closed_) return;
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  // Waits for the next chunk; false once the queue is closed and empty.
  bool Pop(std::string* chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) return false;
    *chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  static constexpr size_t kLimit = 64;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

// The processor seconds of the calling thread.
double ThreadCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The connection, in the clear or inside TLS once Accept() succeeded. The
// socket is served by two threads of its own, one reading and one writing,
// so that the frames and the TLS records are made and taken apart on a
// third: the hub needs three cores where wavecall has one.
class Link {
 public:
  explicit Link(int fd)
      : fd_(fd),
        in_(1 << 20),
        reader_([this] { Read(); }),
        writer_([this] { Write(); }) {}
  ~Link() { Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Switches to TLS as the server; bytes the caller sent before are lost.
  bool Accept(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);  // an empty buffer: wait for more
    SSL_set_bio(ssl_, rbio, BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    start_ = end_ = 0;
    for (;;) {
      const int done = SSL_do_handshake(ssl_);
      Drain();
      if (done == 1) return true;
      if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !Receive())
        return false;
    }
  }
  bool Command(int code, const std::string& arg) {
    const std::string body = static_cast<char>(code) + arg;
    return Frame(body.data(), body.size(), /*command=*/true);
  }
  bool Frame(const char* body, size_t size, bool command) {
    std::string frame(2 + size, '\0');
    frame[0] = static_cast<char>((command ? 0x80 : 0) | (size >> 8));
    frame[1] = static_cast<char>(size & 0xff);
    std::memcpy(frame.data() + 2, body, size);
    if (ssl_ == nullptr) {
      outgoing_.Push(std::move(frame));
      return !failed_;
    }
    if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) <= 0)
      return false;
    Drain();
    return !failed_;
  }
  // The next frame: its code (-1 for data) and body, in place until the
  // next call.
  bool Next(int* code, const char** body, size_t* size) {
    if (!Fill(2)) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(&in_[start_]);
    const size_t length = (h[0] & 0x7fu) << 8 | h[1];
    const bool command = (h[0] & 0x80) != 0;
    if ((command && length == 0) || !Fill(2 + length)) return false;
    const char* at = &in_[start_ + 2];
    start_ += 2 + length;
    *code = command ? static_cast<unsigned char>(at[0]) : -1;
    *body = command ? at + 1 : at;
    *size = command ? length - 1 : length;
    return true;
  }
  // Ends the session: the TLS close, everything written, both threads
  // ended.
  void Close() {
    if (fd_ < 0) return;
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      Drain();
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    outgoing_.Close();
    writer_.join();
    shutdown(fd_, SHUT_RDWR);
    incoming_.Close();
    reader_.join();
    close(fd_);
    fd_ = -1;
  }
  // The processor seconds of the busier of the two socket threads (once
  // the link is closed).
  double SocketThreadCpu() const { return std::max(reader_cpu_, writer_cpu_); }

 private:
  // The reading thread: the socket's bytes into incoming_, in chunks small
  // enough for the allocator to reuse their memory.
  void Read() {
    for (;;) {
      std::string chunk(kChunk, '\0');
      const ssize_t got = recv(fd_, chunk.data(), chunk.size(), 0);
      if (got <= 0) break;
      chunk.resize(static_cast<size_t>(got));
      incoming_.Push(std::move(chunk));
    }
    incoming_.Close();
    reader_cpu_ = ThreadCpuSeconds();
  }
  // The writing thread: outgoing_ onto the socket.
  void Write() {
    std::string chunk;
    while (outgoing_.Pop(&chunk)) {
      for (size_t done = 0; done < chunk.size() && !failed_;) {
        const ssize_t n =
            send(fd_, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n <= 0) failed_ = true;
        done += n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    writer_cpu_ = ThreadCpuSeconds();
  }
  // Hands what TLS has written to the writing thread.
  void Drain() {
    BIO* wbio = SSL_get_wbio(ssl_);
    while (BIO_ctrl_pending(wbio) > 0) {
      std::string chunk(BIO_ctrl_pending(wbio), '\0');
      chunk.resize(static_cast<size_t>(std::max(
          0, BIO_read(wbio, chunk.data(), static_cast<int>(chunk.size())))));
      outgoing_.Push(std::move(chunk));
    }
  }
  // Feeds TLS the next received chunk; false at the end of the input.
  bool Receive() {
    std::string chunk;
    if (!incoming_.Pop(&chunk)) return false;
    return BIO_write(SSL_get_rbio(ssl_), chunk.data(),
                     static_cast<int>(chunk.size())) ==
           static_cast<int>(chunk.size());
  }
  // Moves the unread bytes to the front of in_.
  void Compact() {
    std::memmove(in_.data(), &in_[start_], end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Makes `n` unread bytes available from start_ on (n is at most a frame,
  // far less than in_ holds).
  bool Fill(size_t n) {
    if (start_ + n > in_.size()) Compact();
    while (end_ - start_ < n) {
      if (ssl_ == nullptr) {
        std::string chunk;
        if (!incoming_.Pop(&chunk)) return false;
        if (chunk.size() > in_.size() - end_) Compact();
        std::memcpy(&in_[end_], chunk.data(), chunk.size());
        end_ += chunk.size();
        continue;
      }
      const int got =
          SSL_read(ssl_, &in_[end_], static_cast<int>(in_.size() - end_));
      if (got > 0) {
        end_ += static_cast<size_t>(got);
      } else if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ ||
                 !Receive()) {
        return false;
      }
    }
    return true;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;  // the unread bytes of in_
  Chunks incoming_, outgoing_;
  std::atomic<bool> failed_{false};  // a write failed
  double reader_cpu_ = 0, writer_cpu_ = 0;
  std::thread reader_, writer_;  // last: they use the members above
};

// The handshake of an answering node that offers TLS and takes any
// password.
bool Greet(Link& link, SSL_CTX* ctx) {
  link.Command(0, "SYS bench hub");
  link.Command(0, "OPT TLS");
  link.Command(1, "2:5020/1234@fidonet");
  int code = 0;
  const char* body = nullptr;
  size_t size = 0;
  for (;;) {
    if (!link.Next(&code, &body, &size) || code == kErr) return false;
    if (code == 0 && std::string(body, size) == "TLS") {
      if (!link.Command(0, "TLS") || !link.Accept(ctx)) return false;
    } else if (code == kPwd) {
      return link.Command(kOk, "secure");
    }
  }
}

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool SendFile(Link& link, const std::string& name, const Mapped& file) {
  if (file.bytes() == nullptr) return false;
  link.Command(kFile,
               name + " " + std::to_string(file.size()) + " 1700000000 0");
  for (size_t at = 0; at < file.size(); at += kFrame) {
    const size_t n = std::min(kFrame, file.size() - at);
    if (!link.Frame(file.bytes() + at, n, /*command=*/false)) return false;
  }
  return true;
}

// The caller's file of the M_FILE argument `file`, compared with
// `expected`, then its M_GOT.
bool ReceiveFile(Link& link, const std::string& file, const Mapped& expected,
                 const std::string& expected_name) {
  std::istringstream words(file);
  std::string name, size, time;
  words >> name >> size >> time;
  if (expected.bytes() == nullptr || name != expected_name ||
      size != std::to_string(expected.size())) {
    std::fprintf(stderr, "unexpected file: %s\n", file.c_str());
    return false;
  }
  int code = 0;
  const char* body = nullptr;
  size_t n = 0;
  for (size_t at = 0; at < expected.size(); at += n) {
    if (!link.Next(&code, &body, &n) || code != -1) return false;
    if (at + n > expected.size() ||
        std::memcmp(expected.bytes() + at, body, n) != 0) {
      std::fprintf(stderr, "%s differs at byte %zu\n", name.c_str(), at);
      return false;
    }
  }
  return link.Command(kGot, name + " " + size + " " + time);
}

// The files of one session, mapped before it starts.
struct Files {
  std::string send, expect;  // paths, "-" for none
  Mapped to_send, expected;
  Files(const std::string& send_path, const std::string& expect_path)
      : send(send_path),
        expect(expect_path),
        to_send(send == "-" ? "/dev/null" : send),
        expected(expect == "-" ? "/dev/null" : expect) {}
  bool ok() const {
    return (send == "-" || to_send.bytes() != nullptr) &&
           (expect == "-" || expected.bytes() != nullptr);
  }
};

// After the handshake: sends the file to send (if any), takes the caller's
// file, and ends once both sides sent M_EOB.
bool Transfer(Link& link, const Files& files) {
  bool our_eob = files.send == "-", their_eob = false;
  if (our_eob ? !link.Command(kEob, "")
              : !SendFile(link, BaseName(files.send), files.to_send)) {
    return false;
  }
  int code = 0;
  const char* body = nullptr;
  size_t size = 0;
  while (!(our_eob && their_eob)) {
    if (!link.Next(&code, &body, &size) || code == kErr) return false;
    if (code == kFile && !ReceiveFile(link, std::string(body, size),
                                      files.expected, BaseName(files.expect)))
      return false;
    if (code == kGot) {
      link.Command(kEob, "");
      our_eob = true;
    }
    if (code == kEob) their_eob = true;
  }
  return true;
}

// A listener on a free port of 127.0.0.1, its port in *port.
int Listen(unsigned* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    std::perror("listen");
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: binkp_tls_hub CERT EXPECT SEND\n");
    return 2;
  }
  const std::string cert = argv[1];
  const Files files(argv[3], argv[2]);
  if (!files.ok()) {
    std::fprintf(stderr, "cannot map %s or %s\n", argv[3], argv[2]);
    return 1;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_use_certificate_file(ctx, (cert + ".crt").c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (cert + ".key").c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the certificate %s\n", cert.c_str());
    return 1;
  }
  unsigned port = 0;
  const int listener = Listen(&port);
  if (listener < 0) return 1;
  std::printf("%u\nready\n", port);
  std::fflush(stdout);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) return 1;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  const timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Link link(fd);
  const bool ok = Greet(link, ctx) && Transfer(link, files);
  const double cpu = ThreadCpuSeconds() - cpu_start;
  link.Close();
  const std::chrono::duration<double> wall =
      std::chrono::steady_clock::now() - start;
  std::printf("session %.3f %.3f\n", wall.count(),
              std::max(cpu, link.SocketThreadCpu()));
  SSL_CTX_free(ctx);
  return ok ? 0 : 1;
}
