#ifndef WAVECALL_BINKP_BINKP_H_
#define WAVECALL_BINKP_BINKP_H_

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binkp/file_args.h"
#include "binkp/file_progress.h"
#include "binkp/frame_parser.h"
#include "binkp/incoming_file.h"
#include "config/echo_node.h"
#include "outbound/node_outbound.h"

namespace wavecall {

class TProtocolQueue;
struct RecQueueEntry;
class TSocketBase;

// What a session tells about one file it sends or receives (TBinkP's
// FileEventProc): progress at most once per batch read, or for a file
// being sent, once per ProgressEvery as the remote takes its data; and
// the end of the file with its outcome.
struct BinkPFileEvent {
  enum class Kind { kProgress, kEnd };
  enum class Outcome {
    kNone,          // progress
    kDone,          // sent and confirmed, or received and stored
    kAlreadyThere,  // the other side had it already
    kSkipped,       // refused (M_SKIP) either way
    kFailed,        // could not be sent or stored, or the session ended first
  };
  Kind kind = Kind::kProgress;
  Outcome outcome = Outcome::kNone;
  bool sending = false;
  FileProgress file;
};

// The calling side of one BinkP 1.0 session over a connected stream: the
// handshake (DoAuthentication) and then the file phase (DoTransfers).
// Both directions run at once: the session waits for the stream to be
// readable or writable and serves whichever is, so a remote that sends
// while we send is read all along. Files are sent one after the other
// without waiting for each confirmation, several in flight; a queued file
// is erased and struck from its flow file only on the remote's M_GOT that
// names it (name, size and time as announced). A file being received lives
// under a partial name until it is complete and durable, so an interrupted
// session leaves nothing under a final name and the next session resumes
// it.
class TBinkP {
 public:
  // (Owner, Mode, Level, Str): level 1 status lines, 2 lesser notices,
  // 3 the frame trace. Mode is kFailureMode for a line that tells of a
  // failure or its reason, kClosingMode for the closing "Session ended"
  // line, and 0 for every other line.
  using StatusProcType = std::function<void(
      void* Owner, uint8_t Mode, uint8_t Level, const std::string& Str)>;
  static constexpr uint8_t kFailureMode = 1;
  static constexpr uint8_t kClosingMode = 2;
  using FileEventProcType = std::function<void(const BinkPFileEvent& Event)>;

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
  // TxSending while a file's data goes out, TxNextFile between files,
  // TxDone once M_EOB has gone (files may still wait for their M_GOT).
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
  // Runs the file phase until both sides sent M_EOB and every file in
  // flight is settled, the connection is lost, the remote sends M_ERR, or
  // nothing moves for the time-out. The outcome is in the counters.
  void DoTransfers();

  // Queues one command frame; its bytes go out whole, after every frame
  // queued before it.
  void SendFrame(uint8_t Command, std::string_view Data);
  // One step of the frame layer: sends what the stream takes and reads
  // until one frame is whole, waiting up to 100 ms for either.
  void DoFrameCheck();
  // The argument text of the ready frame, trailing NUL bytes removed.
  std::string GetDataStr() const;

  // Frame layer.
  TSocketBase& Client;
  void* Owner;
  StatusProcType StatusProc;
  FileEventProcType FileEventProc;  // may be empty
  // How often the progress of files being sent is told, at most; it counts
  // what the remote has taken, not what went into the output.
  std::chrono::milliseconds ProgressEvery{100};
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
  bool WaitGet = false;  // the file being sent waits for the remote's M_GET
  int32_t RxFiles = 0;
  int32_t RxKB = 0;
  int32_t TxFiles = 0;  // confirmed by M_GOT after all their data went
  int32_t TxKB = 0;
  int32_t SkipCount = 0;

 private:
  struct InFlight;

  void Report(uint8_t level, const std::string& text);
  // A status line with kFailureMode.
  void ReportFailure(uint8_t level, const std::string& text);
  void RestartTimer();

  // Frame layer.
  std::size_t OutputLeft() const { return out_end_ - out_head_; }
  bool OutputWaiting() const;
  // Room for `size` more bytes at the end of the output, moving what waits
  // to the front of out_ or growing it only when the end has too little.
  uint8_t* OutputRoom(std::size_t size);
  // Takes `size` bytes put at OutputRoom as one frame or batch of frames.
  void Queued(std::size_t size);
  void QueueBytes(const void* data, std::size_t size);
  int32_t Write(const uint8_t* data, std::size_t size);
  // Each returns true iff all it had went, so that more can follow.
  bool WriteReplies();
  bool WriteStream();
  void WriteOutput();
  // Sends everything queued, waiting as long as the stream takes bytes.
  void FlushOutput();
  void ReadInput();
  // ReadInput in the file phase: large reads into in_, parsed in place.
  void ReadBulk();
  // Parses what in_ holds until a command frame is whole.
  void TakeInput();
  // Acts on the frames in_ still holds once the connection failed.
  void TakeBufferedFrames();
  void ReadFailed(int32_t result);
  void FrameDone();
  void TraceFrame();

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
  bool Finished() const;
  // Whether received files wait to be stored or sent ones to be cleared.
  bool UpkeepWaiting() const;
  // Starts the time of the waiting work, when nothing waited so far.
  void StartUpkeepClock();
  // Does the waiting work that is due.
  void Upkeep();
  void EndReports();
  void HandleTransferFrame();
  // Receiving.
  void RxOnFile(const std::string& text);
  // Where the file being received stands, with its data not yet written.
  int64_t RxPosition() const;
  // Takes `size` bytes of file data at `data` (in in_) for the file being
  // received; they are written by RxWriteParts.
  void RxDataPart(const uint8_t* data, std::size_t size);
  // A data frame is whole.
  void RxDataEnd();
  void RxWriteParts();
  void RxOnEob();
  // The sender moved on from the file being received: one with all its
  // bytes (an empty one) is complete, any other cut short.
  void RxMovedOn();
  void RxRefuse(const std::string& text, const std::string& reason);
  void RxSettle(uint8_t reply, BinkPFileEvent::Outcome outcome);
  void RxAccept(int64_t offset);
  // A complete file joins the files waiting to be stored together.
  void RxComplete();
  // Whether a waiting file has the restored wire name `name` or was
  // announced as `local`.
  bool RxSettling(const std::string& name, const std::string& local) const;
  // Stores the waiting files, durable, and answers each with M_GOT (M_SKIP
  // when it could not be stored).
  void RxSettleGroup();
  void RxFailed(const std::string& what, int error);
  void RxReply(uint8_t command, const std::string& word,
               const IncomingFile& file);
  // Tells FileEventProc about a file.
  void Notify(BinkPFileEvent::Kind kind, BinkPFileEvent::Outcome outcome,
              bool sending, const FileProgress& file) const;
  void RxNotify(BinkPFileEvent::Kind kind,
                BinkPFileEvent::Outcome outcome) const;
  // Sending.
  void TxFill();
  bool TxAnnounceNext();
  void TxQueueData();
  // Tells FileEventProc how far the files whose data goes out have got.
  void TxProgress();
  bool TxResumeAsked();
  void TxOnReply(uint8_t command, const std::string& text);
  InFlight* TxFind(const FileArgs& args);
  void TxSettle(InFlight* file, BinkPFileEvent::Outcome outcome);
  // A confirmed file is erased (unless it is kept) and struck from its flow
  // files with others (TxClearDelivered).
  void TxDelivered(InFlight& file);
  void TxClearDelivered();
  void TxGet(InFlight& file, int64_t offset);
  void TxNotify(const InFlight& file, BinkPFileEvent::Kind kind,
                BinkPFileEvent::Outcome outcome) const;
  uint16_t EffectiveBlockSize() const;

  FrameParser parser_;
  // Bytes queued for the stream, whole frames in order, from out_head_ to
  // out_end_: the sending side's frames and the handshake's.
  std::vector<uint8_t> out_;
  std::size_t out_head_ = 0;
  std::size_t out_end_ = 0;
  uint64_t out_queued_ = 0;   // bytes ever queued
  uint64_t out_written_ = 0;  // bytes ever taken by the stream
  // out_written_ when the input was last read: the remote's frames read
  // then were sent before it could see any byte after that.
  uint64_t read_mark_ = 0;
  // Where queued frames (or batches of data frames) end, as out_queued_
  // counts, until the stream has taken them.
  std::deque<uint64_t> out_ends_;
  bool between_frames_ = true;  // out_written_ is the end of a frame
  // The receiving side's replies (M_GOT, M_GET, M_SKIP), whole frames from
  // replies_head_ on; they go between two frames of out_.
  std::string replies_;
  std::size_t replies_head_ = 0;
  bool fatal_ = false;  // the remote sent M_ERR or broke the protocol
  bool ended_ = false;  // a report said why the session ended

  // The receive directory's partial files; the files below refer to it.
  std::unique_ptr<PartialFiles> partials_;
  // File-phase input (ReadBulk), not yet parsed from in_head_ to in_tail_.
  std::vector<uint8_t> in_;
  std::size_t in_head_ = 0;
  std::size_t in_tail_ = 0;
  // The file being received.
  std::unique_ptr<IncomingFile> rx_file_;
  // Its data taken from in_ and not yet written.
  std::vector<iovec> rx_parts_;
  std::size_t rx_parts_bytes_ = 0;
  std::string rx_word_;   // its name word exactly as announced
  std::string rx_local_;  // the local name it was announced as
  // Complete files waiting to be stored and confirmed together, from
  // oldest.
  struct Settling {
    std::unique_ptr<IncomingFile> file;
    std::string word, local;
  };
  std::vector<Settling> settling_;
  bool resume_pending_ = false;
  bool rx_progress_ = false;  // data arrived since the last event

  // The files announced and not settled, in announcement order; sending_
  // is the one whose data goes out now.
  std::vector<std::unique_ptr<InFlight>> in_flight_;
  InFlight* sending_ = nullptr;
  std::chrono::steady_clock::time_point tx_told_;  // the last TxProgress
  std::unique_ptr<FlowFileUpkeep> flow_upkeep_;
  // Confirmed files, not yet erased and struck: a session cut before leaves
  // them queued, and the next one hears that the remote has them.
  std::vector<const RecQueueEntry*> delivered_;
  // The waiting work (settling_, delivered_) is done by then at the latest.
  std::chrono::steady_clock::time_point upkeep_by_;
};

// Parses the remote's M_ADR text: returns true iff one of its words,
// read as zone:net/node[.point][@domain], is `want` (domain ignored).
bool RemotePresents(std::string_view adr_text, const RecEchoMailAddr& want);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_BINKP_H_
