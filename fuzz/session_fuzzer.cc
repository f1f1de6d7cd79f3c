// A whole BinkP session of ours, the handshake and the file phase, against
// a remote played from the fuzz input (a script, fuzz/session_script.h),
// over a stream in memory. The outbound and the receive directory are real
// files in a temporary tree, made afresh for every input: three files
// queued by a flow file (a bundle, a larger bundle, and an empty file with
// a space in its name that is kept after delivery), and in the receive
// directory a complete file and the partial file of an earlier session.
// What the session did is checked by fuzz/session_checker.h; with
// WAVECALL_FUZZ_TRACE set in the environment, the transcript of every run
// is printed, which helps when writing a seed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binkp/binkp.h"
#include "binkp/file_names.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "config/ftn_outbound.h"
#include "fuzz/session_checker.h"
#include "fuzz/session_script.h"
#include "fuzz/sync_record.h"
#include "outbound/busy_flag.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "testing/fake_wall_clock.h"
#include "testing/installation.h"
#include "testing/memory_stream.h"
#include "testing/temp_dir.h"

namespace wavecall::fuzz {
namespace {

namespace fs = std::filesystem;

// The files' times, by which the scripts name them.
constexpr int64_t kTime = 1700000000;
constexpr uint16_t kBlockSize = 256;
constexpr uint16_t kTimeOutSeconds = 30;

std::string Pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) & 0xff);
  }
  return s;
}

void Write(const std::string& path, const std::string& content, int64_t time) {
  testing::WriteFile(path, content);
  testing::SetFileTime(path, time);
}

// The installation, made once; its outbound and inbound are made afresh
// for every input.
class Fixture {
 public:
  Fixture() : installation_(temp_.path()) {
    installation_.AddAka("2:5020/99@fidonet");
    installation_.Write();
    installation_.Load();
    node_ = installation_.MakeBinkPNode("2:5020/1234@fidonet",
                                        "127.0.0.1:24554", "secret");
  }

  const std::string& root() const { return temp_.path(); }
  const RecEchoMailNode& node() const { return node_; }
  std::string FlowFile() const {
    return GetFTNOutPath(node_) + GetFTNFlowName(node_.Address) + ".flo";
  }

  std::vector<QueuedFile> Reset() {
    const std::string out = GetFTNOutPath(node_);
    const std::string files = root() + "files/";
    for (const std::string& dir :
         {bbsCfg.InboundDir, bbsCfg.UnsecureInboundDir, out, files}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    std::vector<QueuedFile> queued = {
        {out + "1a2b3c4d.mo0", "1a2b3c4d.mo0", Pattern(300, 1), kTime + 100,
         "^" + out + "1a2b3c4d.mo0", false},
        {out + "1a2b3c4d.tu1", "1a2b3c4d.tu1", Pattern(20000, 2), kTime + 200,
         "^" + out + "1a2b3c4d.tu1", false},
        {files + "read me.txt", "read me.txt", "", kTime + 300,
         "@" + files + "read me.txt", true},
    };
    std::string flow;
    for (const QueuedFile& f : queued) {
      Write(f.path, f.content, f.time);
      flow += f.flow_line + "\r\n";
    }
    testing::WriteFile(FlowFile(), flow);

    Write(bbsCfg.InboundDir + "have.pkt", "have-file!", kTime);
    Write(bbsCfg.InboundDir + PartialFileName("resume.pkt", 64, kTime),
          PartialBytes(), kTime);
    return queued;
  }

  // What an earlier session received of "resume.pkt 64 kTime".
  static std::string PartialBytes() { return std::string(20, 'r'); }

 private:
  testing::FakeWallClock clock_{static_cast<std::time_t>(kTime)};
  testing::TempDir temp_;
  testing::Installation installation_;
  RecEchoMailNode node_;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Runs the session; returns its count of files sent.
int32_t RunSession(testing::MemoryStream& stream, TProtocolQueue& queue,
                   SessionChecker& checker) {
  TBinkP session(nullptr, stream, queue, kTimeOutSeconds);
  session.EchoNode = TheFixture().node();
  session.Password = TheFixture().node().LinkPassword;
  session.BlockSize = kBlockSize;
  session.ProgressEvery = std::chrono::milliseconds(0);
  // TLS is taken as switched on; the bytes stay plain.
  session.SSLMode = 1;
  session.CryptLoaded = true;
  session.StartTLS = [] { return true; };
  session.StatusProc = [&checker](void*, uint8_t, uint8_t level,
                                  const std::string& text) {
    checker.OnStatus(level, text);
  };
  session.FileEventProc = [&checker](const BinkPFileEvent& event) {
    checker.OnFileEvent(event);
  };
  if (!session.DoAuthentication()) return session.TxFiles;
  checker.OnFilePhase();
  session.DoTransfers();
  return session.TxFiles;
}

}  // namespace
}  // namespace wavecall::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace wavecall;
  using namespace wavecall::fuzz;
  Fixture& fixture = TheFixture();
  std::vector<QueuedFile> queued = fixture.Reset();
  ForgetSyncs();
  SessionChecker checker(fixture.root(), bbsCfg.InboundDir, fixture.FlowFile(),
                         std::move(queued));
  checker.AddRemoteBytes("resume.pkt", 64, kTime, 0, Fixture::PartialBytes());

  TProtocolQueue queue;
  const std::string flag =
      QueueByNode(kOwnerKindPoller, queue, /*SkipHold=*/false,
                  /*WithSizeLimit=*/false, fixture.node());
  testing::MemoryStream stream;
  ScriptedRemote remote(
      stream, ParseSessionScript(
                  std::string_view(reinterpret_cast<const char*>(data), size)));
  stream.on_write = [&](const uint8_t* p, std::size_t n) {
    remote.OnWrite(checker.OnSent(p, n));
  };
  stream.on_read = [&](const uint8_t* p, std::size_t n) {
    checker.OnReceived(p, n);
  };
  stream.on_wait = [&](std::chrono::milliseconds wait) { remote.OnWait(wait); };
  const int32_t tx_files = RunSession(stream, queue, checker);
  // As a poll does: the flag's lock goes with it, or every input would keep
  // a descriptor open until the fuzzer runs out of them.
  ReleaseBusyFlag(flag);
  checker.CheckAfter(tx_files, remote.hung_up_early());
  if (std::getenv("WAVECALL_FUZZ_TRACE") != nullptr) {
    std::fputs(checker.Transcript().c_str(), stderr);
  }
  return 0;
}
