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
    TBinkP session(nullptr, socket, Queue, Node.BinkPTimeOutSecs);
    session.EchoNode = Node;
    session.StatusProc = PrintStatus;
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
