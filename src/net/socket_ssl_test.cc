#include "net/socket_ssl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "net/crypt_loader.h"
#include "testing/certificates.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

#if WAVECALL_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace wavecall {
namespace {

using namespace std::chrono_literals;
using testing::Certificates;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Report {
  uint8_t level;
  std::string text;
};

// A TLS socket with a recording status hook.
struct TestSocket {
  TestSocket() : sock(34816, 34816, -1, -1) {
    sock.LogProc = [this](void*, TSocketBase*, uint8_t level, char,
                          const std::string& text) {
      reports.push_back({level, text});
    };
  }
  int Count(const std::string& part, int level = -1) const {
    return static_cast<int>(
        std::count_if(reports.begin(), reports.end(), [&](const Report& r) {
          return r.text.find(part) != std::string::npos &&
                 (level < 0 || r.level == level);
        }));
  }
  std::string All() const {
    std::string all;
    for (const Report& r : reports)
      all += std::to_string(r.level) + " " + r.text + "\n";
    return all;
  }
  TSocketSSL sock;
  std::vector<Report> reports;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port; one accepted
// connection at a time is handed to a server function on its own thread.
class Server {
 public:
  using Serve = std::function<void(int fd)>;

  Server() {
    fd_ = testing::ListenOn("127.0.0.1", &port_, 4);
    EXPECT_GE(fd_, 0);
  }
  ~Server() {
    Join();
    close(fd_);
  }

  uint16_t port() const { return port_; }
  int listener() const { return fd_; }

  // Waits for the server thread when it goes out of scope, so that what
  // the thread writes to (declared before it) outlives the thread.
  class [[nodiscard]] Serving {
   public:
    explicit Serving(Server* server) : server_(server) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { server_->Join(); }

   private:
    Server* server_;
  };

  // Serves the next connection (waiting up to 10 s for it) with `serve`.
  Serving Start(Serve serve) {
    Join();
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      const int peer = accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      timeval tv{10, 0};  // no server step may hang the test
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(peer);
      close(peer);
    });
    return Serving(this);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SocketSSLTest, CryptLibErrorNames) {
  const struct {
    int32_t status;
    const char* text;
  } cases[] = {
      {-24, "Completed transfer"}, {-25, "Timeout"},
      {-32, "Bad data"},           {-41, "Read error"},
      {-7, "Not defined (-7)"},    {0, "Not defined (0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, CryptLibError(c.status)) << c.status;
}

TEST(SocketSSLTest, PinKeys) {
  const struct {
    const char* host;
    uint16_t port;
    const char* key;
  } cases[] = {
      {"Hub.Example.ORG", 24554, "hub.example.org:24554"},
      {"127.0.0.1", 5000, "127.0.0.1:5000"},
      {"::1", 24554, "[::1]:24554"},
      {"[::1]", 24555, "[::1]:24555"},
      {"[FE80::1]", 1, "[fe80::1]:1"},
  };
  for (const auto& c : cases) {
    TSocketSSL s(16, 16, -1, -1);
    s.HostName = c.host;
    s.Port = c.port;
    EXPECT_EQ(c.key, s.PinKey()) << c.host;
  }
}

TEST(SocketSSLTest, FreshSocketIsPlain) {
  TSocketSSL s(64, 64, -1, -1);
  EXPECT_EQ(nullptr, s.Session);
  EXPECT_EQ(2, s.SSLType);
  EXPECT_FALSE(s.SSLActive);
  EXPECT_NE(nullptr, dynamic_cast<TSocketSSL*>(s.CreateClient().get()));
}

// Without the TLS library the switch fails silently and plain I/O is
// untouched.
TEST(SocketSSLTest, WithoutLibraryTheSwitchFailsSilently) {
  Server server;
  const auto serving = server.Start([](int fd) {
    char buf[5];
    if (recv(fd, buf, 5, MSG_WAITALL) == 5) send(fd, buf, 5, 0);
  });
  const bool loaded = IsCryptLoaded;
  IsCryptLoaded = false;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("127.0.0.1", server.port(), 10s, nullptr));
  t.sock.SSLType = kSSLTypeClient;
  EXPECT_FALSE(t.sock.CreateClientSession());
  IsCryptLoaded = loaded;
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_FALSE(t.sock.SSLActive);
  EXPECT_EQ(1, t.Count("Using address"));
  EXPECT_EQ(1u, t.reports.size()) << t.All();
  // The caller gives the connection up; until then it is still plain TCP.
  t.sock.Connected = true;
  EXPECT_EQ(5, t.sock.WriteBuf("plain", 5));
  char buf[5];
  ASSERT_TRUE(t.sock.DataWaiting(5s));
  EXPECT_EQ(5, t.sock.ReadBuf(buf, 5));
  EXPECT_EQ("plain", std::string(buf, 5));
}

#if WAVECALL_TLS

// What a TLS server thread saw.
struct Seen {
  bool handshake = false;
  std::string sni = "(none)";
  std::string received;
  bool close_notify = false;  // the client ended the session cleanly
};

// Runs a TLS server handshake on `fd` with the certificate `base`; returns
// the session (null on failure). `max_version` 0 allows every version.
SSL* ServerHandshake(int fd, const std::string& base, SSL_CTX** ctx, Seen* seen,
                     int max_version = 0) {
  testing::IgnoreBrokenPipes();
  *ctx = SSL_CTX_new(TLS_server_method());
  if (max_version != 0) {
    SSL_CTX_set_security_level(*ctx, 0);
    SSL_CTX_set_cipher_list(*ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(*ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(*ctx, max_version);
  }
  SSL_CTX_use_certificate_file(*ctx, (base + ".crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(*ctx, (base + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(*ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  seen->handshake = true;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    seen->sni = name;
  return ssl;
}

// Serves one TLS session: reads `in` bytes, answers with `out`, then ends
// the session with close_notify.
Server::Serve TlsEcho(const std::string& base, Seen* seen, size_t in,
                      std::string out) {
  return [base, seen, in, out = std::move(out)](int fd) {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = ServerHandshake(fd, base, &ctx, seen);
    if (ssl != nullptr) {
      char buf[16384];
      while (seen->received.size() < in) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          seen->close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
          break;
        }
        seen->received.append(buf, static_cast<size_t>(n));
      }
      if (!out.empty())
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
  };
}

// Reads exactly `want` bytes or until the connection fails (bounded), in
// reads of at most `chunk` bytes.
std::string ReadAll(TSocketSSL& s, size_t want, size_t chunk = 4096) {
  std::string got;
  std::vector<char> buf(chunk);
  for (int i = 0; i < 100000 && got.size() < want; ++i) {
    if (!s.DataWaiting(5s)) break;
    const int32_t n = s.ReadBuf(
        buf.data(), static_cast<int32_t>(std::min(chunk, want - got.size())));
    if (n < 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

class SocketSSLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(IsCryptLoaded); }

  // Connects `t` to the server and switches to TLS.
  bool Switch(TestSocket& t, const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(t.sock.Connect(host, server_.port(), 10s, nullptr));
    t.sock.PinFile = pin_file_;
    t.sock.SSLType = kSSLTypeClient;
    return t.sock.CreateClientSession();
  }

  Certificates certs_;
  TempDir data_;
  std::string pin_file_ = data_.path() + "wavecall.pin";
  Server server_;
};

TEST_F(SocketSSLSessionTest, SessionCarriesDataBothWaysUntilThePeerEndsIt) {
  const std::string base = certs_.SelfSigned("node");
  // Large enough that writes and reads take many TLS records.
  std::string up(1 << 20, '\0'), down(3 << 19, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i % 251);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i % 253);
  Seen seen;
  const auto serving = server_.Start(TlsEcho(base, &seen, up.size(), down));

  TestSocket t;
  ASSERT_TRUE(Switch(t)) << t.All();
  EXPECT_TRUE(t.sock.SSLActive);
  EXPECT_TRUE(t.sock.Connected);
  // Nothing decrypted yet is "no bytes", not a failure.
  char c;
  EXPECT_EQ(0, t.sock.ReadBuf(&c, 1));
  EXPECT_TRUE(t.sock.Connected);

  for (size_t at = 0; at < up.size(); at += 32770) {
    const int32_t n =
        static_cast<int32_t>(std::min<size_t>(32770, up.size() - at));
    ASSERT_EQ(n, t.sock.WriteBuf(up.data() + at, n));
  }
  // Small reads first, then reads larger than the socket's buffer, which
  // take what it holds and decrypt the rest straight into theirs.
  const std::string first = ReadAll(t.sock, 5000);
  EXPECT_TRUE(first + ReadAll(t.sock, down.size() - first.size(), 1 << 18) ==
              down);

  // close_notify from the peer: -1, Connected false, one report.
  EXPECT_EQ("", ReadAll(t.sock, 1));
  EXPECT_EQ(-1, t.sock.ReadBuf(&c, 1));
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_EQ(1, t.Count("Connection dropped (Completed transfer", 1)) << t.All();
  server_.Join();
  // Writing to the peer that has gone fails; it never ends the process.
  int32_t result = 0;
  for (int i = 0; i < 200 && result >= 0; ++i)
    result = t.sock.WriteBuf(up.data(), 32770);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(1, t.Count("Write error (") + t.Count("Flush error ")) << t.All();
  EXPECT_TRUE(seen.received == up);
  EXPECT_EQ("(none)", seen.sni);  // an address gets no SNI
}

// A write fails only when nothing goes out for the write stall: a slow
// reader that keeps taking data gets every frame, a stalled one fails the
// write. Small socket buffers on both ends make the frames wait for the
// reader.
TEST_F(SocketSSLSessionTest, SlowReaderGetsEveryFrameStalledReaderFails) {
  const std::string a = certs_.SelfSigned("a");
  const std::string frame(32770, 'f');
  const int small = 4096;
  setsockopt(server_.listener(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "slow");
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto serving = server_.Start([a, stalled, done](int fd) {
      SSL_CTX* ctx = nullptr;
      Seen seen;
      SSL* ssl = ServerHandshake(fd, a, &ctx, &seen);
      // About 100 KB/s of raw bytes until the client goes, or nothing: a
      // frame takes longer than a write stall to leave, while the sender
      // sees room again well within one.
      char buf[2048];
      for (int i = 0; ssl != nullptr && i < 500 && !*done; ++i) {
        if (!stalled && recv(fd, buf, sizeof buf, 0) <= 0) break;
        std::this_thread::sleep_for(20ms);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    });
    TestSocket t;
    ASSERT_TRUE(Switch(t)) << t.All();
    setsockopt(t.sock.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    t.sock.WriteStall = 200ms;
    int32_t result = 0;
    for (int i = 0; i < (stalled ? 10 : 2) && result >= 0; ++i)
      result =
          t.sock.WriteBuf(frame.data(), static_cast<int32_t>(frame.size()));
    *done = true;
    if (stalled) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(1, t.Count("Flush error Timeout")) << t.All();
    } else {
      EXPECT_EQ(32770, result) << t.All();
      EXPECT_TRUE(t.sock.Connected);
    }
    t.sock.Disconnect();
  }
}

TEST_F(SocketSSLSessionTest, UnverifiedCertificateIsPinnedOnFirstUse) {
  const std::string a = certs_.SelfSigned("a");
  const std::string b = certs_.SelfSigned("b");
  const std::string key = "127.0.0.1:" + std::to_string(server_.port());
  const std::string fp_a = Certificates::Fingerprint(a);
  const std::string fp_b = Certificates::Fingerprint(b);
  ASSERT_EQ(64u, fp_a.size());

  {  // first contact: pinned and reported
    Seen seen;
    const auto serving = server_.Start(TlsEcho(a, &seen, 0, ""));
    TestSocket t;
    ASSERT_TRUE(Switch(t)) << t.All();
    EXPECT_EQ(1, t.Count("TLS certificate of " + key + " pinned: " + fp_a, 1))
        << t.All();
    EXPECT_EQ(key + " " + fp_a + "\n", ReadFile(pin_file_));
  }
  {  // the same certificate again: accepted quietly
    Seen seen;
    const auto serving = server_.Start(TlsEcho(a, &seen, 0, ""));
    TestSocket t;
    ASSERT_TRUE(Switch(t)) << t.All();
    EXPECT_EQ(0, t.Count("pinned")) << t.All();
  }
  {  // another certificate: refused, the pin kept
    Seen seen;
    const auto serving = server_.Start(TlsEcho(b, &seen, 0, ""));
    TestSocket t;
    EXPECT_FALSE(Switch(t));
    EXPECT_EQ(1, t.Count("TLS certificate of " + key +
                             " does not match its pin: pinned " + fp_a +
                             ", presented " + fp_b,
                         1))
        << t.All();
    EXPECT_EQ(1, t.Count(pin_file_, 1));
    EXPECT_FALSE(t.sock.Connected);
    EXPECT_FALSE(t.sock.SSLActive);
    EXPECT_EQ(-1, t.sock.Handle);
    EXPECT_EQ(key + " " + fp_a + "\n", ReadFile(pin_file_));
  }
}

TEST_F(SocketSSLSessionTest, PinFileKeepsOtherServers) {
  WriteFile(pin_file_, "other.example:24554 " + std::string(64, 'a') + "\n");
  const std::string a = certs_.SelfSigned("a");
  Seen seen;
  const auto serving = server_.Start(TlsEcho(a, &seen, 0, ""));
  TestSocket t;
  ASSERT_TRUE(Switch(t)) << t.All();
  EXPECT_EQ("other.example:24554 " + std::string(64, 'a') +
                "\n127.0.0.1:" + std::to_string(server_.port()) + " " +
                Certificates::Fingerprint(a) + "\n",
            ReadFile(pin_file_));
}

TEST_F(SocketSSLSessionTest, VerifiedCertificateIsAcceptedAndPinned) {
  const std::string good = certs_.Signed("good", "localhost");
  const std::string rogue = certs_.SelfSigned("rogue");
  const std::string key = "localhost:" + std::to_string(server_.port());
  {
    Seen seen;
    const auto serving = server_.Start(TlsEcho(good, &seen, 0, ""));
    TestSocket t;
    t.sock.CAFile = certs_.ca();
    ASSERT_TRUE(Switch(t, "localhost")) << t.All();
    EXPECT_EQ(0, t.Count("pinned")) << t.All();
    server_.Join();
    EXPECT_EQ("localhost", seen.sni);
    EXPECT_EQ(key + " " + Certificates::Fingerprint(good) + "\n",
              ReadFile(pin_file_));
  }
  {  // a certificate that does not verify cannot take its place
    Seen seen;
    const auto serving = server_.Start(TlsEcho(rogue, &seen, 0, ""));
    TestSocket t;
    t.sock.CAFile = certs_.ca();
    EXPECT_FALSE(Switch(t, "localhost"));
    EXPECT_EQ(1, t.Count("does not match its pin", 1)) << t.All();
  }
}

TEST_F(SocketSSLSessionTest, CertificateForAnotherNameIsNotVerified) {
  // Signed by a trusted CA, but for "localhost": dialled by address it is
  // only trusted on first use.
  const std::string good = certs_.Signed("good", "localhost");
  Seen seen;
  const auto serving = server_.Start(TlsEcho(good, &seen, 0, ""));
  TestSocket t;
  t.sock.CAFile = certs_.ca();
  ASSERT_TRUE(Switch(t, "127.0.0.1")) << t.All();
  EXPECT_EQ(1, t.Count("pinned: ", 1)) << t.All();
}

TEST_F(SocketSSLSessionTest, WithoutPinFileOnlyVerifiedCertificatesPass) {
  const std::string a = certs_.SelfSigned("a");
  Seen seen;
  const auto serving = server_.Start(TlsEcho(a, &seen, 0, ""));
  TestSocket t;
  pin_file_.clear();
  EXPECT_FALSE(Switch(t));
  EXPECT_EQ(-1, t.sock.Handle);
}

TEST_F(SocketSSLSessionTest, PeersThatCannotDoTls12Fail) {
  const std::string a = certs_.SelfSigned("a");
  const struct {
    const char* name;
    Server::Serve serve;
  } cases[] = {
      {"plain text peer",
       [](int fd) {
         send(fd, "220 not TLS here\r\n", 18, MSG_NOSIGNAL);
         char buf[512];
         recv(fd, buf, sizeof buf, 0);
       }},
      {"TLS 1.1 only peer",
       [a](int fd) {
         SSL_CTX* ctx = nullptr;
         Seen seen;
         SSL* ssl = ServerHandshake(fd, a, &ctx, &seen, TLS1_1_VERSION);
         if (ssl != nullptr) SSL_free(ssl);
         SSL_CTX_free(ctx);
         ERR_clear_error();
       }},
      {"peer that closes", [](int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto serving = server_.Start(c.serve);
    TestSocket t;
    EXPECT_FALSE(Switch(t));
    EXPECT_EQ(1, t.Count("Error activating session", 3)) << t.All();
    EXPECT_EQ(1, t.Count("Error -")) << t.All();
    EXPECT_FALSE(t.sock.Connected);
    EXPECT_FALSE(t.sock.SSLActive);
    EXPECT_EQ(nullptr, t.sock.Session);
    EXPECT_EQ(-1, t.sock.Handle);
    server_.Join();
  }
  EXPECT_FALSE(testing::Exists(pin_file_));
}

// A record that arrives only in part is no data: the wait for the rest
// runs to its time-out instead of reporting data that never comes.
TEST_F(SocketSSLSessionTest, PartOfARecordIsNotDataWaiting) {
  const std::string a = certs_.SelfSigned("a");
  const auto serving = server_.Start([a](int fd) {
    SSL_CTX* ctx = nullptr;
    Seen seen;
    SSL* ssl = ServerHandshake(fd, a, &ctx, &seen);
    if (ssl != nullptr) {
      // The record is made in memory and only its first bytes are sent.
      BIO* record = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, record);
      SSL_write(ssl, "hello", 5);
      char* bytes = nullptr;
      const long size = BIO_get_mem_data(record, &bytes);
      send(fd, bytes, static_cast<size_t>(size - 4), MSG_NOSIGNAL);
      char buf[64];
      recv(fd, buf, sizeof buf, 0);  // until the client goes
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  TestSocket t;
  ASSERT_TRUE(Switch(t)) << t.All();
  char buf[16];
  bool waited_out = false;
  for (int i = 0; i < 5 && !waited_out; ++i) {
    waited_out = !t.sock.DataWaiting(200ms);
    if (!waited_out) {
      EXPECT_EQ(0, t.sock.ReadBuf(buf, sizeof buf));
    }
  }
  EXPECT_TRUE(waited_out);
  EXPECT_TRUE(t.sock.Connected) << t.All();
  t.sock.Disconnect();
}

TEST_F(SocketSSLSessionTest, DestroyingAnActiveSocketEndsTheSession) {
  const std::string a = certs_.SelfSigned("a");
  Seen seen;
  const auto serving = server_.Start(TlsEcho(a, &seen, 1, ""));
  {
    TestSocket t;
    ASSERT_TRUE(Switch(t)) << t.All();
  }
  // The server's read ended with our close_notify, not its time-out.
  server_.Join();
  EXPECT_TRUE(seen.handshake);
  EXPECT_TRUE(seen.close_notify);
  EXPECT_EQ("", seen.received);
}

#endif  // WAVECALL_TLS

}  // namespace
}  // namespace wavecall
