// BinkP polls against a scripted answering node that can switch to TLS in
// band: the TLS choices of the handshake, the session inside TLS, and the
// server certificate's pin. binkd, the real peer of the other tests, has no
// TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/sessions.h"
#include "config/echo_node.h"
#include "net/crypt_loader.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "testing/certificates.h"
#include "testing/installation.h"
#include "testing/scripted_binkp_peer.h"
#include "testing/status_recorder.h"
#include "testing/temp_dir.h"

#if WAVECALL_TLS
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace wavecall {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::M_ERR;
using testing::M_GOT;
using testing::M_NUL;
using testing::M_PWD;
using ::testing::Not;
using ::testing::Pair;
using testing::PeerGreeting;
using testing::PeerLink;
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

// The scripted hub: a CRAM-MD5 challenge, TLS offered or not, one file
// each way.
struct Hub {
  bool offer_tls = true;
  AfterSwitch after_switch = AfterSwitch::kTls;
  std::string cert = "";  // base path of CERT.crt / CERT.key
};

void ServeHub(PeerLink& link, const Hub& hub) {
  const PeerGreeting greeting{
      .options =
          std::string("CRAM-MD5-") + kChallenge + (hub.offer_tls ? " TLS" : ""),
      .cert = hub.cert,
      .tls11_only = hub.after_switch == AfterSwitch::kTls11};
  if (hub.after_switch == AfterSwitch::kNotTls) {
    link.Introduce(greeting);
    if (!link.ReadUntil(M_NUL, "TLS").ok) return;
    link.Command(M_NUL, "TLS");
    link.Raw("plain words\r\n");
    return;
  }
  if (link.Greet(greeting)) link.Transfer({{"hub0001.pkt", "from the hub"}});
}

class BinkPTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    inst_.Load();
    node_ = inst_.MakeBinkPNode("2:5020/1234", peer_.server(), kPassword);
    node_.BinkPCramMode = 1;
    node_.BinkPTimeOutSecs = 20;
    bundle_ = inst_.root() + "files/0000abcd.mo0";
    WriteFile(bundle_, "to the hub");
    WriteFile(inst_.config().OutboundDir + "139c04d2.flo",
              "^" + bundle_ + "\n");
    crypt_loaded_ = IsCryptLoaded;
  }
  void TearDown() override { IsCryptLoaded = crypt_loaded_; }

  // The hub serves the next poll.
  void Serve(const Hub& hub) {
    peer_.Serve([hub](PeerLink& link) { ServeHub(link, hub); });
  }
  bool Poll() {
    status_.Clear();
    const bool polled = PollNodeBinkP(false, queue_, node_);
    peer_.Wait();
    return polled;
  }
  std::string Console() const { return status_.Text(); }
  std::string PinFile() const {
    return inst_.config().DataDir + "wavecall.pin";
  }
  // The whole exchange happened: both files delivered and cleaned up.
  void ExpectFilesBothWays() {
    EXPECT_THAT(peer_.Files(), Contains(Pair("0000abcd.mo0", "to the hub")));
    EXPECT_THAT(peer_.Arguments(M_GOT),
                ElementsAre("hub0001.pkt 12 1700000000"));
    EXPECT_EQ("from the hub",
              ReadFile(inst_.config().InboundDir + "hub0001.pkt"));
    EXPECT_FALSE(Exists(bundle_));
  }

  testing::Installation inst_;
  RecEchoMailNode node_;
  TProtocolQueue queue_;
  std::string bundle_;
  testing::StatusRecorder status_;
  testing::Certificates certs_;
  bool crypt_loaded_ = false;
  testing::ScriptedBinkPPeer peer_;
};

// The choices of the handshake: SSLMode x the remote's offer x the library
// x a pin of the host (which makes SSLMode 1 act as 2).
TEST_F(BinkPTlsTest, TlsChoices) {
  struct Case {
    int ssl_mode;
    bool offer;
    bool library;
    bool pinned;
    bool polled;
    bool tls;
    const char* report;    // a line the poll shows ("" for none)
    const char* peer_err;  // the M_ERR the peer receives ("" for none)
  } const cases[] = {
      {0, true, true, false, true, false, "", ""},
      {1, true, true, false, true, true, "Activating SSL session", ""},
      {1, false, true, false, true, false, "", ""},
      {2, true, true, false, true, true, "Activating SSL session", ""},
      {2, false, true, false, false, false, "Server does not have SSL",
       "Client requires SSL"},
      {0, true, false, false, true, false, "", ""},
      {1, true, false, false, true, false, "SSL ignored; Cryptlib missing", ""},
      {2, true, false, false, false, false, "Cryptlib missing",
       "Client not configured properly for SSL"},
      {2, false, false, false, false, false, "Server does not have SSL",
       "Client requires SSL"},
      {0, false, true, true, true, false, "", ""},
      {1, false, true, true, false, false, "Server does not have SSL",
       "Client requires SSL"},
      {1, true, false, true, false, false, "Cryptlib missing",
       "Client not configured properly for SSL"},
      {1, false, false, true, false, false, "Server does not have SSL",
       "Client requires SSL"},
  };
  const std::string key = "127.0.0.1:" + std::to_string(peer_.port());
  const std::string pin_report =
      "TLS is pinned for " + key +
      ": to allow plain text with it again, remove line 2 of " + PinFile();
#if WAVECALL_TLS
  const std::string cert = certs_.SelfSigned("hub");
#else
  const std::string cert;
#endif
  for (const Case& c : cases) {
    if (c.library && !crypt_loaded_) continue;  // a build without TLS
    SCOPED_TRACE("SSLMode " + std::to_string(c.ssl_mode) + " offer " +
                 std::to_string(c.offer) + " library " +
                 std::to_string(c.library) + " pinned " +
                 std::to_string(c.pinned));
    std::remove(PinFile().c_str());
    if (c.pinned)
      WriteFile(PinFile(), "other.example:24554 " + std::string(64, 'a') +
                               "\n" + key + " " + std::string(64, 'b') + "\n");
    WriteFile(bundle_, "to the hub");
    WriteFile(inst_.config().OutboundDir + "139c04d2.flo",
              "^" + bundle_ + "\n");
    std::remove((inst_.config().InboundDir + "hub0001.pkt").c_str());
    IsCryptLoaded = c.library;
    node_.BinkPTLSMode = static_cast<uint8_t>(c.ssl_mode);
    Serve({.offer_tls = c.offer, .cert = cert});
    EXPECT_EQ(c.polled, Poll()) << Console();
    IsCryptLoaded = crypt_loaded_;

    EXPECT_EQ(c.tls, peer_.tls());
    if (*c.report) {
      EXPECT_THAT(status_.lines(), Contains(c.report)) << Console();
    }
    if (!c.tls) {
      EXPECT_THAT(Console(), Not(HasSubstr("Activating SSL")));
    }
    if (c.ssl_mode != 0 && !c.library) {
      EXPECT_THAT(status_.lines(),
                  Contains("Cannot use SSL mode; Cryptlib not detected"));
    } else {
      EXPECT_THAT(Console(), Not(HasSubstr("Cryptlib not detected")));
    }
    if (c.pinned && !c.polled) {
      EXPECT_THAT(status_.lines(), Contains(pin_report)) << Console();
    } else {
      EXPECT_THAT(Console(), Not(HasSubstr("TLS is pinned")));
    }
    if (*c.peer_err) {
      EXPECT_THAT(peer_.Arguments(M_ERR), Contains(c.peer_err));
      // Nothing, the password least of all, went to the remote.
      EXPECT_THAT(peer_.Arguments(M_PWD), IsEmpty());
      EXPECT_TRUE(Exists(bundle_));
    } else {
      EXPECT_THAT(peer_.Arguments(M_ERR), IsEmpty());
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
};

TEST_F(BinkPTlsSessionTest, SessionRunsInsideTlsWithCramMd5) {
  Serve({.cert = certs_.SelfSigned("hub")});
  EXPECT_TRUE(Poll()) << Console();
  EXPECT_TRUE(peer_.tls());
  EXPECT_THAT(peer_.Arguments(M_PWD),
              ElementsAre("CRAM-MD5-" + CramResponse()));
  ExpectFilesBothWays();
  // First contact pins the hub's certificate, and says so.
  const std::string pins = ReadFile(PinFile());
  const std::string key = "127.0.0.1:" + std::to_string(peer_.port());
  EXPECT_THAT(status_.lines(),
              Contains("TLS certificate of " + key +
                       " pinned: " + pins.substr(key.size() + 1, 64)))
      << Console();
  EXPECT_THAT(pins, ::testing::MatchesRegex(
                        "127\\.0\\.0\\.1:" + std::to_string(peer_.port()) +
                        " [0-9a-f]{64}\n"));
}

// Both directions at once inside TLS, against a peer that writes its file
// whole before it reads: what our side encrypts waits in the TLS layer
// while the line is full, and reading goes on meanwhile.
TEST_F(BinkPTlsSessionTest, BothWaysAtOnceInsideTls) {
  std::string ours(8 << 20, '\0'), theirs(8 << 20, '\0');
  for (size_t i = 0; i < ours.size(); ++i) {
    ours[i] = static_cast<char>(i * 131 + i / 4099);
    theirs[i] = static_cast<char>(i * 7 + i / 8191);
  }
  WriteFile(bundle_, ours);
  const std::string cert = certs_.SelfSigned("hub");
  peer_.Serve([&theirs, cert](PeerLink& link) {
    const PeerGreeting greeting{
        .options = std::string("CRAM-MD5-") + kChallenge + " TLS",
        .cert = cert};
    if (link.Greet(greeting)) link.Transfer({{"big.pkt", theirs}});
  });
  EXPECT_TRUE(Poll()) << Console();
  EXPECT_TRUE(peer_.tls());
  EXPECT_TRUE(peer_.Files()["0000abcd.mo0"] == ours);
  EXPECT_TRUE(ReadFile(inst_.config().InboundDir + "big.pkt") == theirs);
  EXPECT_THAT(Console(), HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)"));
}

TEST_F(BinkPTlsSessionTest, ChangedCertificateEndsTheHandshake) {
  Serve({.cert = certs_.SelfSigned("hub")});
  ASSERT_TRUE(Poll()) << Console();
  const std::string pins = ReadFile(PinFile());

  WriteFile(bundle_, "to the hub");
  WriteFile(inst_.config().OutboundDir + "139c04d2.flo", "^" + bundle_ + "\n");
  Serve({.cert = certs_.SelfSigned("impostor")});
  EXPECT_FALSE(Poll());
  EXPECT_THAT(status_.lines(), Contains("Failed to activate SSL")) << Console();
  EXPECT_THAT(status_.lines(), Contains("Authorization failed"));
  EXPECT_THAT(status_.lines(), Contains(HasSubstr("does not match its pin")));
  EXPECT_THAT(status_.lines(), Contains(HasSubstr(PinFile())));
  // No password went to the impostor.
  EXPECT_THAT(peer_.Arguments(M_PWD), IsEmpty());
  EXPECT_TRUE(Exists(bundle_));
  EXPECT_EQ(pins, ReadFile(PinFile()));
}

// A host that spoke TLS once may not fall back to plain text in mode 1,
// until the sysop removes its pin.
TEST_F(BinkPTlsSessionTest, PinnedHostThatDropsTlsIsRefusedInMode1) {
  node_.BinkPTLSMode = 1;
  Serve({.cert = certs_.SelfSigned("hub")});
  ASSERT_TRUE(Poll()) << Console();
  ASSERT_TRUE(peer_.tls());

  WriteFile(bundle_, "to the hub");
  WriteFile(inst_.config().OutboundDir + "139c04d2.flo", "^" + bundle_ + "\n");
  Serve({.offer_tls = false});
  EXPECT_FALSE(Poll());
  const std::string key = "127.0.0.1:" + std::to_string(peer_.port());
  EXPECT_THAT(status_.lines(), Contains("Server does not have SSL"))
      << Console();
  EXPECT_THAT(status_.lines(),
              Contains("TLS is pinned for " + key +
                       ": to allow plain text with it again, remove line 1 "
                       "of " +
                       PinFile()));
  EXPECT_THAT(peer_.Arguments(M_ERR), ElementsAre("Client requires SSL"));
  EXPECT_THAT(peer_.Arguments(M_PWD), IsEmpty());
  EXPECT_TRUE(Exists(bundle_));

  std::remove(PinFile().c_str());
  Serve({.offer_tls = false});
  EXPECT_TRUE(Poll()) << Console();
  EXPECT_FALSE(peer_.tls());
  ExpectFilesBothWays();
}

// Trust on first use holds only with the pin kept.
TEST_F(BinkPTlsSessionTest, FirstUseCertificateWithoutAPinIsRefused) {
  ASSERT_TRUE(DirCreate(PinFile()));  // no file can take its place
  IoRetryWaitMs = 1;
  Serve({.cert = certs_.SelfSigned("hub")});
  EXPECT_FALSE(Poll());
  EXPECT_THAT(status_.lines(), Contains("TLS certificate of 127.0.0.1:" +
                                        std::to_string(peer_.port()) +
                                        " refused: cannot pin "
                                        "it in " +
                                        PinFile() + ": Is a directory"))
      << Console();
  EXPECT_THAT(status_.lines(), Contains("Failed to activate SSL"));
  EXPECT_THAT(Console(), Not(HasSubstr("pinned:")));
  EXPECT_THAT(peer_.Arguments(M_PWD), IsEmpty());
  EXPECT_TRUE(Exists(bundle_));
}

TEST_F(BinkPTlsSessionTest, PeersThatCannotDoTls12AreRefused) {
  const std::string cert = certs_.SelfSigned("hub");
  for (AfterSwitch after : {AfterSwitch::kTls11, AfterSwitch::kNotTls}) {
    SCOPED_TRACE(after == AfterSwitch::kTls11 ? "TLS 1.1" : "plain text");
    Serve({.after_switch = after, .cert = cert});
    EXPECT_FALSE(Poll());
    EXPECT_THAT(status_.lines(), Contains("Activating SSL session"))
        << Console();
    EXPECT_THAT(status_.lines(), Contains("Failed to activate SSL"));
    EXPECT_THAT(status_.lines(), Contains("Authorization failed"));
    EXPECT_FALSE(peer_.tls());
    EXPECT_THAT(peer_.Arguments(M_PWD), IsEmpty());
    EXPECT_TRUE(Exists(bundle_));
  }
  EXPECT_FALSE(Exists(PinFile()));
}

#endif  // WAVECALL_TLS

}  // namespace
}  // namespace wavecall
