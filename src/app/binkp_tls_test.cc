// BinkP polls against a scripted answering node that can switch to TLS in
// band: the TLS choices of the handshake, the session inside TLS, and the
// server certificate's pin. binkd, the real peer of the other tests, has no
// TLS.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/sessions.h"
#include "app/status.h"
#include "config/echo_node.h"
#include "net/crypt_loader.h"
#include "outbound/protocol_queue.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

#if WAVECALL_TLS
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#endif

namespace wavecall {
namespace {

using ::testing::Contains;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kChallenge[] = "f0e1d2c3b4a59687";
constexpr char kPassword[] = "secret";

// What the peer does after our M_NUL "TLS".
enum class AfterSwitch {
  kTls,     // answers M_NUL "TLS" and runs the TLS handshake
  kTls11,   // the same, but speaks TLS 1.1 at most
  kNotTls,  // answers M_NUL "TLS", then talks plain text
};

// A scripted BinkP answering node on 127.0.0.1 serving one session on its
// own thread. Frames are written and read here from the byte layout, not
// with the session's own code.
class ScriptedTlsPeer {
 public:
  struct Options {
    bool offer_tls = true;
    AfterSwitch after_switch = AfterSwitch::kTls;
    std::string cert;  // base path of CERT.crt / CERT.key
    std::string file_name = "hub0001.pkt";
    std::string file_data = "from the hub";
  };

  ScriptedTlsPeer() {
    listen_fd_ = testing::ListenOn("127.0.0.1", &port_, 4);
    EXPECT_GE(listen_fd_, 0);
  }
  ~ScriptedTlsPeer() {
    Join();
    close(listen_fd_);
  }

  uint16_t port() const { return port_; }

  void Start(const Options& options) {
    Join();
    options_ = options;
    tls_used = false;
    password.clear();
    errors.clear();
    received.clear();
    ours_confirmed = false;
    thread_ = std::thread([this] { Serve(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Results, read after Join().
  bool tls_used = false;
  std::string password;                         // the M_PWD text
  std::vector<std::string> errors;              // M_ERR texts received
  std::map<std::string, std::string> received;  // files received
  bool ours_confirmed = false;                  // M_GOT for the file sent

 private:
  bool WriteAll(const std::string& bytes) {
#if WAVECALL_TLS
    if (ssl_ != nullptr)
      return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
#endif
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool ReadExact(size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r;
#if WAVECALL_TLS
      if (ssl_ != nullptr) {
        r = SSL_read(ssl_, out->data() + got, static_cast<int>(n - got));
      } else
#endif
      {
        r = recv(fd_, out->data() + got, n - got, 0);
      }
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Command(uint8_t code, const std::string& arg) {
    const size_t len = arg.size() + 1;
    std::string f;
    f += static_cast<char>(0x80 | (len >> 8));
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(code);
    WriteAll(f + arg);
  }
  void Data(const std::string& data) {
    std::string f;
    f += static_cast<char>(data.size() >> 8);
    f += static_cast<char>(data.size() & 0xff);
    WriteAll(f + data);
  }
  // Reads one frame: command code (255 for data) and body.
  bool ReadFrame(int* code, std::string* body) {
    std::string head;
    if (!ReadExact(2, &head)) return false;
    const size_t len = (static_cast<uint8_t>(head[0]) & 0x7f) * 256u +
                       static_cast<uint8_t>(head[1]);
    if (!ReadExact(len, body)) return false;
    *code = 255;
    if (static_cast<uint8_t>(head[0]) & 0x80) {
      if (body->empty()) return false;
      *code = static_cast<uint8_t>((*body)[0]);
      body->erase(0, 1);
    }
    return true;
  }

  bool SwitchToTls() {
#if WAVECALL_TLS
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (options_.after_switch == AfterSwitch::kTls11) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    }
    SSL_CTX_use_certificate_file(ctx_, (options_.cert + ".crt").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (options_.cert + ".key").c_str(),
                                SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd_);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return false;
    }
    ssl_ = ssl;
    tls_used = true;
    return true;
#else
    return false;
#endif
  }

  void Serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return;
    timeval tv{20, 0};  // no step of the peer may hang the test
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Session();
#if WAVECALL_TLS
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
#endif
    close(fd_);
    fd_ = -1;
  }

  void Session() {
    Command(0, "SYS scripted hub");
    Command(0, std::string("OPT CRAM-MD5-") + kChallenge +
                   (options_.offer_tls ? " TLS" : ""));
    Command(1, "2:5020/1234@fidonet");

    int code;
    std::string body;
    // Handshake: the caller's greeting, the switch, the password.
    for (;;) {
      if (!ReadFrame(&code, &body)) return;
      if (code == 7) {
        errors.push_back(body);
        return;
      }
      if (code == 0 && body == "TLS") {
        Command(0, "TLS");
        if (options_.after_switch == AfterSwitch::kNotTls) {
          send(fd_, "plain words\r\n", 13, MSG_NOSIGNAL);
          return;
        }
        if (!SwitchToTls()) return;
        continue;
      }
      if (code == 2) {
        password = body;
        Command(4, "secure");
        break;
      }
    }

    // Transfer: our one file at once, theirs as they come.
    const std::string time = "1700000000";
    Command(3, options_.file_name + " " +
                   std::to_string(options_.file_data.size()) + " " + time +
                   " 0");
    Data(options_.file_data);
    bool their_eob = false, our_eob = false;
    std::string rx_name, rx_args;
    size_t rx_size = 0;
    while (!(their_eob && our_eob)) {
      if (!ReadFrame(&code, &body)) return;
      if (code == 255) {
        received[rx_name] += body;
        if (received[rx_name].size() == rx_size) Command(6, rx_args);
      } else if (code == 3) {  // M_FILE name size time offset
        const size_t s1 = body.find(' '), s2 = body.find(' ', s1 + 1),
                     s3 = body.find(' ', s2 + 1);
        rx_name = body.substr(0, s1);
        rx_size = std::stoul(body.substr(s1 + 1, s2 - s1 - 1));
        rx_args = body.substr(0, s3);
        received[rx_name];
      } else if (code == 6) {
        ours_confirmed = true;
        Command(5, "");
        our_eob = true;
      } else if (code == 5) {
        their_eob = true;
      } else if (code == 7) {
        errors.push_back(body);
        return;
      }
    }
  }

  Options options_;
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
#if WAVECALL_TLS
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
#endif
};

class BinkPTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    inst_.Load();
    node_ = inst_.MakeBinkPNode(
        "2:5020/1234", "127.0.0.1:" + std::to_string(peer_.port()), kPassword);
    node_.BinkPCramMode = 1;
    node_.BinkPTimeOutSecs = 20;
    bundle_ = inst_.root() + "files/0000abcd.mo0";
    WriteFile(bundle_, "to the hub");
    WriteFile(inst_.config().OutboundDir + "139c04d2.flo",
              "^" + bundle_ + "\n");
    SetConsoleSink(
        [this](const std::string& line) { console_.push_back(line); });
    crypt_loaded_ = IsCryptLoaded;
  }
  void TearDown() override {
    peer_.Join();
    SetConsoleSink(nullptr);
    IsCryptLoaded = crypt_loaded_;
  }

  bool Poll() {
    console_.clear();
    const bool polled = PollNodeBinkP(false, queue_, node_);
    peer_.Join();
    return polled;
  }
  std::string Console() const {
    std::string all;
    for (const std::string& line : console_) all += line + "\n";
    return all;
  }
  std::string PinFile() const {
    return inst_.config().DataDir + "wavecall.pin";
  }
  // The whole exchange happened: both files delivered and cleaned up.
  void ExpectFilesBothWays() {
    EXPECT_EQ("to the hub", peer_.received["0000abcd.mo0"]);
    EXPECT_TRUE(peer_.ours_confirmed);
    EXPECT_EQ("from the hub",
              ReadFile(inst_.config().InboundDir + "hub0001.pkt"));
    EXPECT_FALSE(Exists(bundle_));
  }

  testing::Installation inst_;
  RecEchoMailNode node_;
  TProtocolQueue queue_;
  std::string bundle_;
  std::vector<std::string> console_;
  bool crypt_loaded_ = false;
  ScriptedTlsPeer peer_;  // last: stops before the state it reports into
};

// The choices of the handshake: SSLMode x the remote's offer x the library.
TEST_F(BinkPTlsTest, TlsChoices) {
  struct Case {
    int ssl_mode;
    bool offer;
    bool library;
    bool polled;
    bool tls;
    const char* report;    // a line the poll shows ("" for none)
    const char* peer_err;  // the M_ERR the peer receives ("" for none)
  } const cases[] = {
      {0, true, true, true, false, "", ""},
      {1, true, true, true, true, "Activating SSL session", ""},
      {1, false, true, true, false, "", ""},
      {2, true, true, true, true, "Activating SSL session", ""},
      {2, false, true, false, false, "Server does not have SSL",
       "Client requires SSL"},
      {0, true, false, true, false, "", ""},
      {1, true, false, true, false, "SSL ignored; Cryptlib missing", ""},
      {2, true, false, false, false, "Cryptlib missing",
       "Client not configured properly for SSL"},
      {2, false, false, false, false, "Server does not have SSL",
       "Client requires SSL"},
  };
#if WAVECALL_TLS
  testing::TempDir certs;
  const std::string cert = certs.path() + "hub";
  ASSERT_EQ(
      0, testing::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey",
                              "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=hub",
                              "-keyout", cert + ".key", "-out", cert + ".crt"})
             .exit_code);
#else
  const std::string cert;
#endif
  for (const Case& c : cases) {
    if (c.library && !crypt_loaded_) continue;  // a build without TLS
    SCOPED_TRACE("SSLMode " + std::to_string(c.ssl_mode) + " offer " +
                 std::to_string(c.offer) + " library " +
                 std::to_string(c.library));
    WriteFile(bundle_, "to the hub");
    WriteFile(inst_.config().OutboundDir + "139c04d2.flo",
              "^" + bundle_ + "\n");
    std::remove((inst_.config().InboundDir + "hub0001.pkt").c_str());
    IsCryptLoaded = c.library;
    node_.BinkPTLSMode = static_cast<uint8_t>(c.ssl_mode);
    peer_.Start({.offer_tls = c.offer, .cert = cert});
    EXPECT_EQ(c.polled, Poll()) << Console();
    IsCryptLoaded = crypt_loaded_;

    EXPECT_EQ(c.tls, peer_.tls_used);
    if (*c.report) {
      EXPECT_THAT(console_, Contains(c.report)) << Console();
    }
    if (!c.tls) {
      EXPECT_THAT(Console(), Not(HasSubstr("Activating SSL")));
    }
    if (c.ssl_mode != 0 && !c.library) {
      EXPECT_THAT(console_,
                  Contains("Cannot use SSL mode; Cryptlib not detected"));
    } else {
      EXPECT_THAT(Console(), Not(HasSubstr("Cryptlib not detected")));
    }
    if (*c.peer_err) {
      EXPECT_THAT(peer_.errors, Contains(c.peer_err));
      EXPECT_TRUE(Exists(bundle_));
    } else {
      EXPECT_TRUE(peer_.errors.empty());
    }
    if (c.polled) ExpectFilesBothWays();
  }
}

#if WAVECALL_TLS

class BinkPTlsSessionTest : public BinkPTlsTest {
 protected:
  void SetUp() override {
    BinkPTlsTest::SetUp();
    ASSERT_TRUE(IsCryptLoaded);
    node_.BinkPTLSMode = 2;
  }
  std::string MakeCert(const std::string& name) {
    const std::string base = certs_.path() + name;
    const auto r = testing::RunProcess(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
         "/CN=" + name, "-keyout", base + ".key", "-out", base + ".crt"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return base;
  }
  static std::string CramResponse() {
    std::string challenge;
    for (size_t i = 0; i + 1 < sizeof kChallenge - 1; i += 2)
      challenge += static_cast<char>(
          std::stoi(std::string(kChallenge + i, 2), nullptr, 16));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), kPassword, sizeof kPassword - 1,
         reinterpret_cast<const unsigned char*>(challenge.data()),
         challenge.size(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      char two[3];
      snprintf(two, sizeof two, "%02x", md[i]);
      hex += two;
    }
    return hex;
  }

  testing::TempDir certs_;
};

TEST_F(BinkPTlsSessionTest, SessionRunsInsideTlsWithCramMd5) {
  peer_.Start({.cert = MakeCert("hub")});
  EXPECT_TRUE(Poll()) << Console();
  EXPECT_TRUE(peer_.tls_used);
  EXPECT_EQ("CRAM-MD5-" + CramResponse(), peer_.password);
  ExpectFilesBothWays();
  // First contact pins the hub's certificate, and says so.
  const std::string pins = ReadFile(PinFile());
  const std::string key = "127.0.0.1:" + std::to_string(peer_.port());
  EXPECT_THAT(console_, Contains("TLS certificate of " + key +
                                 " pinned: " + pins.substr(key.size() + 1, 64)))
      << Console();
  EXPECT_THAT(pins, ::testing::MatchesRegex(
                        "127\\.0\\.0\\.1:" + std::to_string(peer_.port()) +
                        " [0-9a-f]{64}\n"));
}

TEST_F(BinkPTlsSessionTest, ChangedCertificateEndsTheHandshake) {
  peer_.Start({.cert = MakeCert("hub")});
  ASSERT_TRUE(Poll()) << Console();
  const std::string pins = ReadFile(PinFile());

  WriteFile(bundle_, "to the hub");
  WriteFile(inst_.config().OutboundDir + "139c04d2.flo", "^" + bundle_ + "\n");
  peer_.Start({.cert = MakeCert("impostor")});
  EXPECT_FALSE(Poll());
  EXPECT_THAT(console_, Contains("Failed to activate SSL")) << Console();
  EXPECT_THAT(console_, Contains("Authorization failed"));
  EXPECT_THAT(console_, Contains(HasSubstr("does not match its pin")));
  EXPECT_THAT(console_, Contains(HasSubstr(PinFile())));
  EXPECT_EQ("", peer_.password);  // no password went to the impostor
  EXPECT_TRUE(Exists(bundle_));
  EXPECT_EQ(pins, ReadFile(PinFile()));
}

TEST_F(BinkPTlsSessionTest, PeersThatCannotDoTls12AreRefused) {
  const std::string cert = MakeCert("hub");
  for (AfterSwitch after : {AfterSwitch::kTls11, AfterSwitch::kNotTls}) {
    SCOPED_TRACE(after == AfterSwitch::kTls11 ? "TLS 1.1" : "plain text");
    peer_.Start({.after_switch = after, .cert = cert});
    EXPECT_FALSE(Poll());
    EXPECT_THAT(console_, Contains("Activating SSL session")) << Console();
    EXPECT_THAT(console_, Contains("Failed to activate SSL"));
    EXPECT_THAT(console_, Contains("Authorization failed"));
    EXPECT_FALSE(peer_.tls_used);
    EXPECT_EQ("", peer_.password);
    EXPECT_TRUE(Exists(bundle_));
  }
  EXPECT_FALSE(Exists(PinFile()));
}

#endif  // WAVECALL_TLS

}  // namespace
}  // namespace wavecall
