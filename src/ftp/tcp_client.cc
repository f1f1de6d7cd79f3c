#include "ftp/tcp_client.h"

#include "net/line_socket.h"
#include "support/str.h"

namespace wavecall {
namespace {

using std::chrono::milliseconds;

}  // namespace

TTCPClient::TTCPClient(const std::string& NetInterface)
    : NetInterface(NetInterface) {}

TTCPClient::~TTCPClient() = default;

bool TTCPClient::Connect(const std::string& Address, uint16_t Port) {
  ConnectError.clear();
  if (Connector) {
    Client = Connector(Address, Port);
    return Client != nullptr;
  }
  auto socket = std::make_unique<TIOSocket>();
  if (socket->Connect(Address, Port)) {
    Client = std::move(socket);
    return true;
  }
  ConnectError = socket->ConnectError;
  Client.reset();
  return false;
}

int32_t TTCPClient::SendCommand(const std::string& Command,
                                const std::string& LogText) {
  if (!Client) return -1;
  // Whatever is still unread (the late tail of an earlier reply) is
  // dropped. Waiting for more would cost every command a millisecond,
  // three for each file fetched.
  Client->PurgeInputData(milliseconds(10), milliseconds(0));
  Client->WriteLine(Command);
  if (LogProc)
    LogProc(/*Sent=*/true, LogText.empty() ? Command : LogText, LogData);
  return GetResponse();
}

int32_t TTCPClient::GetResponse() {
  if (!Client) {
    no_reply_ = "Not connected to the server";
    return -1;
  }
  if (!Client->DataWaiting(ReplyWait)) {
    no_reply_ = "No reply from the server within " + WaitText(ReplyWait);
    return -1;
  }
  const int32_t length = Client->ReadLine(ResponseStr);
  if (length <= 0) {
    no_reply_ = length == 0 ? "The server sent an empty reply line"
                            : "The server closed the connection";
    return -1;
  }
  no_reply_.clear();
  if (LogProc) LogProc(/*Sent=*/false, ResponseStr.substr(0, 255), LogData);
  ResponseCode = static_cast<int32_t>(StrS2I(ResponseStr.substr(0, 3)));
  if (ResponseStr.size() >= 4 && ResponseStr[3] == '-') {
    // Continuation lines are passed over up to the closing line "NNN ".
    // Each must come within the same wait as the first, so a server that
    // stalls inside a reply cannot hang the session.
    const std::string closing = StrI2S(ResponseCode) + " ";
    std::string line;
    for (;;) {
      if (!Client->DataWaiting(ReplyWait)) break;
      if (Client->ReadLine(line) < 0) break;
      if (line.compare(0, 4, closing) == 0) break;
    }
  }
  return ResponseCode;
}

std::string TTCPClient::WaitText(milliseconds wait) {
  return StrI2S(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s";
}

std::string TTCPClient::LastReply() const {
  if (!no_reply_.empty()) return no_reply_;
  return "Server replied: " + CleanStatusText(ResponseStr);
}

}  // namespace wavecall
