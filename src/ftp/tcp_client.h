#ifndef WAVECALL_FTP_TCP_CLIENT_H_
#define WAVECALL_FTP_TCP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/string_list.h"

namespace wavecall {

class TIOBase;

// A line-oriented command and reply dialogue over one TCP connection, in
// the style of FTP: each command line is answered by a reply that starts
// with a three-digit code and may run over several lines.
class TTCPClient {
 public:
  // Trace of the dialogue: every command sent (Sent true) and the first
  // line of every reply read.
  using TLogProc =
      std::function<void(bool Sent, const std::string& Line, void* Data)>;
  // Opens a stream to Address:Port; null when no connection was made.
  using TConnectFunc = std::function<std::unique_ptr<TIOBase>(
      const std::string& Address, uint16_t Port)>;

  explicit TTCPClient(const std::string& NetInterface);
  virtual ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  // Opens the control connection. The server's greeting is left unread.
  // On failure ConnectError says why.
  virtual bool Connect(const std::string& Address, uint16_t Port);
  // Sends one command line (without line end) and returns the code of its
  // reply, or -1. Input still unread beforehand is discarded. The trace
  // shows LogText instead of Command when LogText is not empty.
  int32_t SendCommand(const std::string& Command, const std::string& LogText);
  // Reads one reply, waiting up to ReplyWait for each of its lines; returns
  // its code, or -1 when no usable reply came.
  int32_t GetResponse();
  // The last reply for a sysop to read: "Server replied: 530 Login
  // incorrect.", or why none came ("No reply from the server within 10
  // s").
  std::string LastReply() const;
  // A wait as a sysop reads it, rounded up to whole seconds: "10 s".
  static std::string WaitText(std::chrono::milliseconds wait);

  // The control connection; none until Connect succeeds.
  std::unique_ptr<TIOBase> Client;
  TLogProc LogProc;
  void* LogData = nullptr;
  int32_t ResponseCode = 0;
  // The first line of the last reply.
  std::string ResponseStr;
  // Never changed by this class; the FTP client keeps its listings here.
  TNoxStringList ResponseData;
  std::string NetInterface;
  // Why the last Connect failed ("Connection refused (127.0.0.1 port 21)"),
  // or empty.
  std::string ConnectError;
  // How long a reply line may take to arrive; a setting for tests.
  std::chrono::milliseconds ReplyWait{10000};
  // Test seam: opens the control connection (a TIOSocket when empty).
  TConnectFunc Connector;

 private:
  // Why the last GetResponse read no reply; empty when it read one.
  std::string no_reply_;
};

}  // namespace wavecall

#endif  // WAVECALL_FTP_TCP_CLIENT_H_
