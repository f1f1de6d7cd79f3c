// TLS settings of a BinkP link against binkd, which offers no TLS: a link
// that would use TLS runs in the clear, one that requires it is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kHub[] = "2:5020/1234";
constexpr char kUs[] = "2:5020/999";

class BinkPTlsBinkdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
    inst_.AddAka(std::string(kUs) + "@fidonet");
    inst_.Write();
    hub_ = std::make_unique<e2e::BinkdHub>(inst_.root() + "hub/", kHub, kUs,
                                           "secret");
    ASSERT_TRUE(hub_->Start()) << hub_->Log();
    packet_ = inst_.config().OutboundDir + "139c04d2.out";
    WriteFile(packet_, "our packet");
  }

  // Polls the hub with the link's TLS mode; returns the console.
  std::string Poll(uint8_t tls_mode) {
    RecEchoMailNode node = inst_.MakeBinkPNode(kHub, hub_->server(), "secret");
    node.BinkPTimeOutSecs = 20;
    node.BinkPTLSMode = tls_mode;
    inst_.AddNode(node);
    const auto r = e2e::RunWavecall(inst_, {kHub});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    return r.out;
  }

  testing::Installation inst_;
  std::unique_ptr<e2e::BinkdHub> hub_;
  std::string packet_;
};

TEST_F(BinkPTlsBinkdTest, TlsWhenOfferedRunsInTheClear) {
  const std::string out = Poll(1);
  EXPECT_THAT(out, HasSubstr("Session ended (1 sent, 0 rcvd, 0 skip)"))
      << out << hub_->Log();
  EXPECT_THAT(out, Not(HasSubstr("Activating SSL")));
  EXPECT_FALSE(Exists(packet_));
  EXPECT_EQ(1u, e2e::FilesIn(hub_->secure_inbound()).size());
}

TEST_F(BinkPTlsBinkdTest, TlsRequiredIsRefused) {
  const std::string out = Poll(2);
  EXPECT_THAT(out, HasSubstr("Server does not have SSL")) << out;
  EXPECT_THAT(out, HasSubstr("Authorization failed"));
  EXPECT_THAT(out, Not(HasSubstr("Session ended")));
  EXPECT_EQ("our packet", ReadFile(packet_));
  EXPECT_TRUE(e2e::FilesIn(hub_->secure_inbound()).empty());
}

}  // namespace
}  // namespace wavecall
