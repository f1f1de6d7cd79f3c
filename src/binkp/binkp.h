#ifndef WAVECALL_BINKP_BINKP_H_
#define WAVECALL_BINKP_BINKP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binkp/frame_parser.h"
#include "config/echo_node.h"
#include "support/file.h"

namespace wavecall {

class TProtocolQueue;
class TSocketBase;
struct RecQueueEntry;

// The calling side of one BinkP 1.0 session over a connected stream: the
// handshake (DoAuthentication) and then the file phase (DoTransfers), which
// sends the queue's files one at a time and receives the remote's files
// into ReceiveDir. A file being received lives under a partial name until
// it is complete, so an interrupted session leaves nothing under a final
// name and the next session resumes it.
class TBinkP {
 public:
  // (Owner, Mode, Level, Str): level 1 status lines, 2 lesser notices,
  // 3 the frame trace.
  using StatusProcType = std::function<void(
      void* Owner, uint8_t Mode, uint8_t Level, const std::string& Str)>;

  enum class AuthStates {
    Greeting,
    WaitAddress,
    ChooseTLS,
    WaitTLS,
    SendPassword,
    WaitOK,
    Accepted,
    Failed
  };
  enum class RxStates { RxWaitFile, RxData, RxDone };
  enum class TxStates { TxNextFile, TxSending, TxWaitGot, TxDone };

  // Client and Queue must outlive the session; neither is freed here.
  // TimeOut is the inactivity time-out in seconds, 0 meaning 30.
  TBinkP(void* Owner, TSocketBase& Client, TProtocolQueue& Queue,
         uint16_t TimeOut);
  ~TBinkP();
  TBinkP(const TBinkP&) = delete;
  TBinkP& operator=(const TBinkP&) = delete;

  // Runs the handshake; returns true iff the remote accepted it (M_OK).
  // Sets ReceiveDir.
  bool DoAuthentication();
  // Runs the file phase until both sides are done, the connection is lost,
  // the remote sends M_ERR, or nothing moves for the time-out. The outcome
  // is in the counters.
  void DoTransfers();

  // Sends one command frame (header and argument in one write).
  void SendFrame(uint8_t Command, std::string_view Data);
  // One poll step of the receiver: reads at most one whole frame. Waits up
  // to 100 ms for input unless file data is being sent.
  void DoFrameCheck();
  // The argument text of the ready frame, trailing NUL bytes removed.
  std::string GetDataStr() const;

  // Frame layer.
  TSocketBase& Client;
  void* Owner;
  StatusProcType StatusProc;
  int64_t TimeOut;  // hundredths of a second
  int64_t Timer;    // a TimerSet mark
  uint8_t RxCommand = 0;
  bool RxIsData = false;
  int32_t RxLength = 0;
  bool FrameReady = false;

  // Handshake.
  AuthStates AuthState = AuthStates::Greeting;
  std::string Password;
  bool UseCRAM = true;
  bool ForceCRAM = false;
  std::string Challenge;
  bool Unsecured = false;
  uint8_t SSLMode = 0;  // 0 never TLS, 1 when offered, 2 required
  bool RemoteTLS = false;
  bool TLSActive = false;
  bool SameDomainOnly = false;
  std::string NodeDomain;
  std::string ReceiveDir;
  // Whether the TLS library is there; the poll session sets it.
  bool CryptLoaded = false;
  // Switches the connection to a TLS client session after the remote's
  // M_NUL "TLS"; returns true on success. Unset means it cannot be done.
  std::function<bool()> StartTLS;
  // Where the host's TLS certificate is pinned (PinLine 0: it is not). A
  // pinned host has spoken TLS before, so with SSLMode 1 it may not fall
  // back to plain text: the handshake then fails as with SSLMode 2.
  std::string PinKey;  // "host:port"
  std::string PinFile;
  int PinLine = 0;

  // File phase.
  TProtocolQueue& Queue;
  RecEchoMailNode EchoNode;
  uint16_t BlockSize = 16384;  // 0 is taken as 16384, above 32767 as 32767
  RxStates RxState = RxStates::RxWaitFile;
  TxStates TxState = TxStates::TxNextFile;
  bool RemoteNR = false;
  bool WaitGet = false;
  int32_t RxFiles = 0;
  int32_t RxKB = 0;
  int32_t TxFiles = 0;
  int32_t TxKB = 0;
  int32_t SkipCount = 0;

 private:
  void Report(uint8_t level, const std::string& text);
  void RestartTimer();
  bool WriteAll(const uint8_t* data, std::size_t size);
  void ReadFrame();
  void TraceFrame();
  bool Streaming() const;

  // Handshake steps.
  void SendGreeting();
  std::string AddressList() const;
  void HandleAuthFrame();
  void HandleInfo(const std::string& text);
  void CheckRemoteAddress(const std::string& text);
  void StepChooseTLS();
  void ReportPinnedFallback();
  void StepSendPassword();

  // File phase.
  void HandleTransferFrame();
  void RxOnFile(const std::string& text);
  void RxOnData();
  void RxOnEob();
  // Handles a complete local file of the incoming name: returns true when
  // that settled the announcement (M_GOT or M_SKIP sent); otherwise
  // rx_name_ is a free name.
  bool RxSettledByLocalFile();
  // The length of what an earlier session received of the announced file;
  // partial files of other announcements of that name are removed.
  int64_t RxPartialLength();
  void RxAccept(int64_t offset);
  void RxComplete();
  void RxRefuse(const std::string& reason);
  void RxReply(uint8_t command);
  void RxClosePartial();
  bool RxWrite(const uint8_t* data, std::size_t size);
  bool RxFlush();
  void RxWriteFailed();
  std::string RxPartialPath() const;
  void TxStep();
  void TxNextFileStep();
  void TxSendBlock();
  void TxOnReply(uint8_t command, const std::string& text);
  void TxDelivered();
  void TxCloseFile();
  std::string TxFileArgs() const;
  uint16_t EffectiveBlockSize() const;

  // Data frames sent in one write, at most.
  static constexpr std::size_t kTxBatchBytes = 65536;
  static constexpr std::size_t kTxBatchFrames = 64;

  FrameParser parser_;
  std::vector<uint8_t> tx_buffer_;
  std::vector<uint8_t> rx_pending_;  // received data not yet written
  std::size_t rx_pending_len_ = 0;
  bool fatal_ = false;  // the remote sent M_ERR or broke the protocol

  // The file being received.
  std::string rx_wire_word_;  // the name word exactly as announced
  std::string rx_wire_name_;  // restored from the wire form
  std::string rx_name_;       // the local name
  int64_t rx_size_ = 0;
  int64_t rx_time_ = 0;
  int64_t rx_offset_ = 0;
  bool resume_pending_ = false;
  IoFile rx_file_;  // the partial file being written

  // The file being sent.
  RecQueueEntry* tx_entry_ = nullptr;
  int tx_fd_ = -1;
  int64_t tx_time_ = 0;
  int64_t tx_size_ = 0;
  int64_t tx_pos_ = 0;
};

// Parses the remote's M_ADR text: returns true iff one of its words,
// read as zone:net/node[.point][@domain], is `want` (domain ignored).
bool RemotePresents(std::string_view adr_text, const RecEchoMailAddr& want);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_BINKP_H_
