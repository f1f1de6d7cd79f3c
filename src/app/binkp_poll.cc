// The BinkP session: queue what waits for the node, take its busy flag,
// dial its BinkP host, run the handshake and the file phase, then touch the
// inbound semaphore and add the session's totals to the node record.
#include "app/binkp_poll.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "app/node_scan.h"
#include "app/progress.h"
#include "app/sessions.h"
#include "app/status.h"
#include "binkp/binkp.h"
#include "binkp/binkp_format.h"
#include "config/base_config.h"
#include "config/echo_node.h"
#include "config/node_format.h"
#include "net/crypt_loader.h"
#include "net/socket_ssl.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr int32_t kSocketBufferSize = 34816;
constexpr std::chrono::seconds kConnectTimeout{10};

// What the sysop sees of the files of a session: the live line while they
// move, a result line for each one that went through, and the bytes of
// those both ways on the closing line.
class SessionFiles {
 public:
  SessionFiles() = default;
  ~SessionFiles() { ClearLiveLine(); }
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;

  // The session's FileEventProc.
  void OnEvent(const BinkPFileEvent& event);
  // The session's StatusProc.
  void OnStatus(void* owner, uint8_t mode, uint8_t level,
                const std::string& text) const;

 private:
  BothWaysProgress live_;
  int64_t received_ = 0;
  int64_t sent_ = 0;
};

void SessionFiles::OnEvent(const BinkPFileEvent& event) {
  using Outcome = BinkPFileEvent::Outcome;
  const auto now = std::chrono::steady_clock::now();
  const FileProgress& file = event.file;
  if (event.kind == BinkPFileEvent::Kind::kProgress) {
    if (!LiveLinesEnabled()) return;
    if (const auto line = live_.Moved(event.sending, file, now))
      ShowLiveLine(*line);
    return;
  }
  if (live_.Ended(event.sending, file)) ClearLiveLine();
  if (event.sending && event.outcome == Outcome::kSkipped) {
    FailureLine("Remote skipped " + file.name + "; it stays queued");
  }
  if (event.outcome != Outcome::kDone) return;
  (event.sending ? sent_ : received_) += file.bytes - file.start_offset;
  StatusLine(ResultLine(event.sending ? "Sent" : "Received", file, now));
}

void SessionFiles::OnStatus(void* owner, uint8_t mode, uint8_t level,
                            const std::string& text) const {
  if (mode == TBinkP::kClosingMode) {
    StatusLine(text + ", " + BytesBothWays(received_, sent_));
    return;
  }
  PrintStatus(owner, mode == TBinkP::kFailureMode ? kModeFailure : 0, level,
              text);
}

}  // namespace

std::string BinkPFamilyName(uint8_t family) {
  namespace nf = node_format;
  return nf::kIPFamilyNames[family <= nf::kIPFamilyV6V4 ? family
                                                        : nf::kIPFamilyV4V6];
}

BinkPHostPort SplitBinkPServer(const std::string& server) {
  const ServerText text = SplitBinkPServerText(server);
  BinkPHostPort hp;
  hp.host = text.host;
  hp.port = static_cast<uint16_t>(StrS2I(text.port) & 0xffff);
  if (hp.port == 0) hp.port = binkp_format::kDefaultPort;
  return hp;
}

bool PollNodeBinkP(bool SendOnly, TProtocolQueue& Queue,
                   RecEchoMailNode& Node) {
  const NodeScan scan(Queue, Node, /*SkipHold=*/true, /*WithSizeLimit=*/true,
                      SendOnly);
  if (scan.busy()) return false;
  if (SendOnly && Queue.EntryCount() == 0) return false;
  const std::string& address = scan.address();
  if (Node.BinkPServer.empty()) {
    FailureLine("No hostname defined for " + address);
    return false;
  }
  StatusLine("Polling BINKP node " + address + " (" + Node.PollNote + ") by " +
             BinkPFamilyName(Node.IPFamily));

  TSocketSSL socket(kSocketBufferSize, kSocketBufferSize, -1, -1);
  socket.LogProc = SocketStatus;
  socket.IPMode = Node.IPFamily;
  socket.PinFile = bbsCfg.DataDir + "wavecall.pin";
  StatusLine("Connecting to " + Node.BinkPServer);
  const BinkPHostPort hp = SplitBinkPServer(Node.BinkPServer);
  if (!socket.Connect(hp.host, hp.port, kConnectTimeout, nullptr)) {
    FailureLine("Unable to connect");
    FailureLine(socket.ConnectError);
    return false;
  }
  StatusLine("Connected " +
             BinkPFamilyName(socket.UseIPv6 ? node_format::kIPFamilyV6
                                            : node_format::kIPFamilyV4) +
             " to " + socket.PeerIP);
  // Frames leave whole in one write each; holding small ones back for
  // coalescing only adds a round trip per file.
  const int one = 1;
  setsockopt(socket.Handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  bool result = false;
  {
    SessionFiles files;
    TBinkP session(nullptr, socket, Queue, Node.BinkPTimeOutSecs);
    session.EchoNode = Node;
    session.StatusProc = [&files](void* owner, uint8_t mode, uint8_t level,
                                  const std::string& text) {
      files.OnStatus(owner, mode, level, text);
    };
    session.FileEventProc = [&files](const BinkPFileEvent& event) {
      files.OnEvent(event);
    };
    session.Password = Node.LinkPassword;
    session.BlockSize = Node.BinkPFrameSize;
    session.UseCRAM = Node.BinkPCramMode != node_format::kCramPlain;
    session.ForceCRAM = Node.BinkPCramMode == node_format::kCramRequired;
    session.SameDomainOnly = Node.BinkPDomainOnly;
    session.NodeDomain = Node.Domain;
    session.SSLMode = Node.BinkPTLSMode;
    // The TLS library is loaded only for a link that may use it.
    session.CryptLoaded = session.SSLMode != 0 && LoadCryptLib();
    session.StartTLS = [&socket] {
      socket.SSLType = kSSLTypeClient;
      return socket.CreateClientSession();
    };
    session.PinKey = socket.PinKey();
    session.PinFile = socket.PinFile;
    session.PinLine = PinLine(socket.PinFile, session.PinKey);
    if (session.SSLMode != 0 && !session.CryptLoaded) {
      FailureLine("Cannot use SSL mode; Cryptlib not detected");
    }
    if (session.DoAuthentication()) {
      session.DoTransfers();
      result = true;
    } else {
      FailureLine("Authorization failed");
    }
    if (session.RxFiles > 0) {
      TouchEchomailIn();
      Node.TotalRxFiles += session.RxFiles;
      Node.TotalRxKB += session.RxKB;
    }
    if (session.TxFiles > 0) {
      Node.TotalTxFiles += session.TxFiles;
      Node.TotalTxKB += session.TxKB;
    }
  }
  socket.Disconnect();
  return result;
}

}  // namespace wavecall
