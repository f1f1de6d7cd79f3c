#include "binkp/binkp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "binkp/outgoing_file.h"
#include "config/base_config.h"
#include "net/socket.h"
#include "outbound/protocol_queue.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/md5.h"
#include "support/str.h"
#include "support/version.h"

namespace wavecall {

using namespace binkp_format;
using Outcome = BinkPFileEvent::Outcome;
using EventKind = BinkPFileEvent::Kind;

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(100);
// File data is read ahead into the output while less than this waits.
constexpr std::size_t kOutputLowWater = 128 * 1024;
// Data frames read from a file at once, at most.
constexpr std::size_t kDataBatch = 64 * 1024 + 64 * kHeaderSize;
// While more than this waits to go out (a remote that sends and does not
// read), nothing more is read, so that our answers cannot pile up.
constexpr std::size_t kOutputLimit = 1024 * 1024;
// The file phase reads the stream in pieces of up to this size.
constexpr std::size_t kInputSize = 256 * 1024;
// Pieces of file data written with one call, at most.
constexpr std::size_t kWriteParts = 128;
// Work that can wait a little is done for several files at once: storing
// and confirming complete received files (as soon as the remote pauses, as
// it may wait for our replies, or moves on to its M_EOB) and striking
// confirmed sent files from their flow files; at the latest once this many
// files wait, or this long after the first of them.
constexpr std::size_t kUpkeepFiles = 64;
constexpr auto kUpkeepDelay = std::chrono::milliseconds(50);

std::string Word(const std::string& text, int n) {
  return StrWordGet(n, text, ' ');
}

int32_t KiloBytes(int64_t size) {
  if (size <= 0) return 0;
  return static_cast<int32_t>(size < 1024 ? 1 : size / 1024);
}

const char* ReplyName(uint8_t command) {
  switch (command) {
    case M_GOT:
      return "M_GOT";
    case M_SKIP:
      return "M_SKIP";
    default:
      return "M_GET";
  }
}

}  // namespace

// A file announced to the remote and not settled yet.
struct TBinkP::InFlight {
  RecQueueEntry* entry = nullptr;
  OutgoingFile file;
  bool waiting_get = false;  // announced with offset -1: data waits
  bool resend = false;       // an M_GET asked for it again
  // out_queued_ after its last data frame; 0 while data is still to come.
  uint64_t end_mark = 0;
  int64_t told = -1;  // the bytes its last progress event gave
  // out_queued_ after its first M_FILE: a reply the remote sent before it
  // could see that names an earlier file, not this one.
  uint64_t announce_mark = 0;

  explicit InFlight(const std::string& send_as) : file(send_as) {}
};

bool RemotePresents(std::string_view adr_text, const RecEchoMailAddr& want) {
  const std::string text(adr_text);
  const int words = StrWordCount(text, ' ');
  for (int i = 1; i <= words; ++i) {
    RecEchoMailAddr addr;
    if (ParseFtnAddress(Word(text, i), &addr) && addr == want) return true;
  }
  return false;
}

TBinkP::TBinkP(void* owner, TSocketBase& client, TProtocolQueue& queue,
               uint16_t time_out)
    : Client(client),
      Owner(owner),
      StatusProc([](void*, uint8_t, uint8_t, const std::string&) {}),
      TimeOut(time_out == 0 ? 3000 : int64_t{time_out} * 100),
      Timer(TimerSet(TimeOut)),
      ReceiveDir(bbsCfg.UnsecureInboundDir),
      Queue(queue) {
  out_.resize(kOutputLowWater + kDataBatch + kBufferSize);
}

TBinkP::~TBinkP() = default;

void TBinkP::Report(uint8_t level, const std::string& text) {
  if (StatusProc) StatusProc(Owner, 0, level, text);
}

void TBinkP::ReportFailure(uint8_t level, const std::string& text) {
  if (StatusProc) StatusProc(Owner, kFailureMode, level, text);
}

void TBinkP::RestartTimer() { Timer = TimerSet(TimeOut); }

// ---------------------------------------------------------------------------
// Frame layer

bool TBinkP::OutputWaiting() const {
  return OutputLeft() > 0 || replies_head_ < replies_.size() ||
         Client.OutputPending();
}

uint8_t* TBinkP::OutputRoom(std::size_t size) {
  if (out_end_ + size > out_.size() && out_head_ > 0) {
    std::memmove(out_.data(), out_.data() + out_head_, OutputLeft());
    out_end_ -= out_head_;
    out_head_ = 0;
  }
  if (out_end_ + size > out_.size()) out_.resize(out_end_ + size);
  return out_.data() + out_end_;
}

void TBinkP::Queued(std::size_t size) {
  out_end_ += size;
  out_queued_ += size;
  out_ends_.push_back(out_queued_);
}

void TBinkP::QueueBytes(const void* data, std::size_t size) {
  std::memcpy(OutputRoom(size), data, size);
  Queued(size);
}

void TBinkP::SendFrame(uint8_t Command, std::string_view Data) {
  const std::string frame = EncodeCommandFrame(Command, Data);
  // Our answers to the remote's files go ahead of file data still queued:
  // a late M_GET makes the remote send in vain, a late M_GOT holds its
  // session open.
  if (Command == M_GOT || Command == M_GET || Command == M_SKIP) {
    replies_ += frame;
  } else {
    QueueBytes(frame.data(), frame.size());
  }
  if (Command == M_PWD) {
    Report(3, "S: PWD");
  } else {
    Report(3, "S: " + BinkCmdName(Command) + " " + std::string(Data));
  }
  RestartTimer();
}

// Hands `size` bytes at `data` to the stream; returns the count taken, or
// -1 when the connection failed.
int32_t TBinkP::Write(const uint8_t* data, std::size_t size) {
  const int32_t n = Client.WriteSome(
      data, static_cast<int32_t>(std::min<std::size_t>(size, INT32_MAX)));
  if (n < 0) Client.Connected = false;
  if (n > 0) RestartTimer();  // the remote takes our data: not silent
  return n;
}

bool TBinkP::WriteReplies() {
  const int32_t n =
      Write(reinterpret_cast<const uint8_t*>(replies_.data()) + replies_head_,
            replies_.size() - replies_head_);
  if (n <= 0) return false;
  replies_head_ += static_cast<std::size_t>(n);
  if (replies_head_ < replies_.size()) return false;
  replies_.clear();
  replies_head_ = 0;
  return true;
}

bool TBinkP::WriteStream() {
  // While replies wait, the stream goes only to the end of its next frame
  // (of a batch of data frames), where they can join.
  std::size_t size = OutputLeft();
  if (replies_head_ < replies_.size()) {
    size = static_cast<std::size_t>(out_ends_.front() - out_written_);
  }
  const int32_t n = Write(out_.data() + out_head_, size);
  if (n <= 0 || size == 0) return false;  // size 0: what the socket holds
  out_head_ += static_cast<std::size_t>(n);
  out_written_ += static_cast<uint64_t>(n);
  // A write that ends inside a frame leaves the stream there, whether or
  // not it got past the end of another frame first.
  between_frames_ = false;
  while (!out_ends_.empty() && out_ends_.front() <= out_written_) {
    between_frames_ = out_ends_.front() == out_written_;
    out_ends_.pop_front();
  }
  if (out_head_ == out_end_) out_head_ = out_end_ = 0;
  return static_cast<std::size_t>(n) == size;
}

void TBinkP::WriteOutput() {
  // A few writes, as long as the stream takes everything it is given.
  for (int i = 0; i < 8 && Client.Connected && OutputWaiting(); ++i) {
    const bool reply = replies_head_ < replies_.size() &&
                       (replies_head_ > 0 || between_frames_);
    const bool wrote = reply ? WriteReplies() : WriteStream();
    if (!wrote) return;
  }
}

void TBinkP::FlushOutput() {
  while (Client.Connected && OutputWaiting() && !TimerUp(Timer)) {
    const int32_t ready = Client.WaitForData(kIdleWait, /*ForRead=*/false);
    if (ready < 0) return;
    if (ready > 0) WriteOutput();
  }
}

void TBinkP::DoFrameCheck() {
  if (parser_.Ready() && !FrameReady) parser_.Consume();  // it was consumed
  if (!Client.Connected) return;
  const bool writing = OutputWaiting();
  const bool reading =
      !FrameReady && OutputLeft() + replies_.size() < kOutputLimit;
  if (reading) {
    // Input read and not yet parsed is taken without asking the stream:
    // only what waits to go out is worth a look at it then.
    const bool buffered =
        in_head_ < in_tail_ || Client.InBufPos < Client.InBufEnd;
    int32_t ready = 0;
    if (writing || !buffered) {
      ready = Client.WaitForIO(
          buffered ? std::chrono::milliseconds(0) : kIdleWait, writing);
      if (ready < 0) return;
    }
    if (ready & TSocketBase::kWritable) WriteOutput();
    if (buffered || (ready & TSocketBase::kReadable)) ReadInput();
  } else if (writing && Client.WaitForData(kIdleWait, /*ForRead=*/false) > 0) {
    WriteOutput();
  }
  // The rest of a frame gets the session time-out to arrive: a remote that
  // stalls in the middle of a frame must not hold the session.
  if (Client.Connected && parser_.InFrame() && TimerUp(Timer)) {
    ReportFailure(1, "Data frame timeout");
    Client.Connected = false;
    parser_.Reset();
    ended_ = true;
  }
}

void TBinkP::ReadInput() {
  if (!in_.empty()) return ReadBulk();
  // Bytes are taken until a frame is whole or none are there right now,
  // and never one more: the stream may change to TLS after this frame.
  do {
    const int32_t got = Client.ReadBuf(parser_.WritePtr(),
                                       static_cast<int32_t>(parser_.Wanted()));
    if (got < 0) return ReadFailed(got);
    if (got == 0) return;
    parser_.Commit(static_cast<std::size_t>(got));
    read_mark_ = out_written_;
  } while (!parser_.Ready() &&
           Client.DataWaiting(std::chrono::milliseconds(0)));
  if (parser_.Ready()) FrameDone();
}

void TBinkP::ReadBulk() {
  if (in_head_ == in_tail_) {
    in_head_ = in_tail_ = 0;
    const int32_t got =
        Client.ReadBuf(in_.data(), static_cast<int32_t>(in_.size()));
    if (got < 0) return ReadFailed(got);
    in_tail_ = static_cast<std::size_t>(got);
    read_mark_ = out_written_;
  }
  TakeInput();
  if (parser_.Ready()) FrameDone();
}

void TBinkP::TakeInput() {
  while (in_head_ < in_tail_ && !parser_.Ready()) {
    const uint8_t* at = in_.data() + in_head_;
    const std::size_t n = std::min(in_tail_ - in_head_, parser_.Wanted());
    if (parser_.InDataBody()) {
      RxDataPart(at, n);
      parser_.Skip(n);
    } else {
      std::memcpy(parser_.WritePtr(), at, n);
      parser_.Commit(n);
    }
    in_head_ += n;
    if (parser_.Ready() && parser_.IsData()) {
      parser_.Consume();
      RxDataEnd();
    }
  }
  // The data goes before the frame that follows it is acted on, and
  // before the input buffer is read into again.
  RxWriteParts();
}

// The remote's last frames may have come in the read before the connection
// failed (its M_GOTs, then its hang-up): what they tell stands although
// nothing more goes out.
void TBinkP::TakeBufferedFrames() {
  while (!fatal_) {
    if (FrameReady) {
      HandleTransferFrame();
      continue;
    }
    if (parser_.Ready()) parser_.Consume();
    if (in_head_ == in_tail_) return;
    TakeInput();
    if (!parser_.Ready()) return;
    FrameDone();
  }
}

void TBinkP::ReadFailed(int32_t result) {
  ReportFailure(1, "Error receiving data (Msg=" + Client.LastError +
                       " Size=" + std::to_string(parser_.BodyGot()) + "/" +
                       std::to_string(parser_.Length()) +
                       ") (Res=" + std::to_string(result) + ")");
  SendFrame(M_ERR, "Error receiving data");
  RxState = RxStates::RxDone;
  TxState = TxStates::TxDone;
  Client.Connected = false;
  parser_.Reset();
  ended_ = true;
}

void TBinkP::FrameDone() {
  RxIsData = parser_.IsData();
  RxCommand = parser_.Command();
  RxLength = static_cast<int32_t>(parser_.Length());
  if (!RxIsData) TraceFrame();
  RestartTimer();
  FrameReady = true;
}

void TBinkP::TraceFrame() {
  if (RxCommand == M_PWD) {
    Report(3, "R: PWD");
    return;
  }
  Report(3,
         "R: " + BinkCmdName(RxCommand) + " " + CleanStatusText(GetDataStr()));
}

std::string TBinkP::GetDataStr() const { return parser_.Argument(); }

// ---------------------------------------------------------------------------
// Handshake

std::string TBinkP::AddressList() const {
  std::string list;
  for (std::size_t i = 0; i < bbsCfg.Aka.size(); ++i) {
    const std::string addr = Addr2Str(bbsCfg.Aka[i], /*WithPoint=*/true);
    if (addr == "0:0/0") continue;
    const std::string& domain = bbsCfg.AkaDomain[i];
    if (SameDomainOnly && StrUpper(domain) != StrUpper(NodeDomain)) continue;
    if (!list.empty()) list += ' ';
    list += addr;
    if (!domain.empty()) list += "@" + domain;
  }
  return list;
}

void TBinkP::SendGreeting() {
  SendFrame(M_NUL, "SYS " + bbsCfg.SystemName);
  SendFrame(M_NUL, "ZYZ " + bbsCfg.OperatorName);
  SendFrame(M_NUL, "TIME " +
                       FormatDate(CurDateDT(), "DDD, DD NNN YYYY HH:II:SS ") +
                       GetTimeZoneStr(/*plus=*/true));
  SendFrame(M_NUL, std::string("VER Velmor/") +
                       StrReplace(kProgramVersion, " ", "") + " " +
                       kProtocolVersion);
  SendFrame(M_NUL, std::string("BUILD ") + kBuildDate + " " + kBuildTime + " " +
                       kBuildPlatform);
  SendFrame(M_ADR, AddressList());
  AuthState = AuthStates::WaitAddress;
}

void TBinkP::HandleInfo(const std::string& raw) {
  const std::string text = raw.substr(0, kShortTextMax);
  const std::string key = Word(text, 1).substr(0, 3);
  if (AuthState == AuthStates::WaitTLS && key == "TLS") {
    Report(1, "Activating SSL session");
    FlushOutput();  // every plain byte goes before the TLS handshake
    TLSActive = StartTLS && Client.Connected ? StartTLS() : false;
    if (TLSActive) {
      AuthState = AuthStates::SendPassword;
      return;
    }
    ReportFailure(1, "Failed to activate SSL");
    AuthState = AuthStates::Failed;
    return;
  }
  if (key == "OPT") {
    const std::size_t md5 = text.find("MD5-");
    if (md5 != std::string::npos) Challenge = Word(text.substr(md5 + 4), 1);
    if (SSLMode != 0 && text.find("TLS") != std::string::npos) RemoteTLS = true;
    return;
  }
  const std::size_t space = text.find(' ');
  const std::string rest =
      CleanStatusText(space == std::string::npos ? text : text.substr(space));
  if (key == "VER") {
    Report(1, "Mailer|15" + rest);
  } else if (key == "SYS") {
    Report(1, "System|15" + rest);
  } else if (key == "ZYZ") {
    Report(1, "SysOp|15" + rest);
  } else if (key == "LOC") {
    Report(1, "Location|15" + rest);
  } else {
    Report(2, "Info|15 " + CleanStatusText(text));
  }
}

void TBinkP::CheckRemoteAddress(const std::string& text) {
  if (RemotePresents(text, EchoNode.Address)) {
    AuthState = AuthStates::ChooseTLS;
    return;
  }
  SendFrame(M_ERR, "Address mismatch");
  ReportFailure(1, "Remote did not present " +
                       Addr2Str(EchoNode.Address, /*WithPoint=*/true) +
                       "; it presented " +
                       CleanStatusText(StrStripB(text, ' ')));
  AuthState = AuthStates::Failed;
}

void TBinkP::HandleAuthFrame() {
  FrameReady = false;
  if (RxIsData) return;  // no file data belongs in the handshake
  const std::string text = GetDataStr();
  switch (RxCommand) {
    case M_BSY:
      ReportFailure(1, "Remote system is BUSY (" + CleanStatusText(text) + ")");
      AuthState = AuthStates::Failed;
      return;
    case M_ERR:
      ReportFailure(1, "Remote error: " + CleanStatusText(text));
      AuthState = AuthStates::Failed;
      return;
    case M_NUL:
      HandleInfo(text);
      return;
    default:
      break;
  }
  if (AuthState == AuthStates::WaitAddress && RxCommand == M_ADR) {
    CheckRemoteAddress(text);
  } else if (AuthState == AuthStates::WaitOK) {
    AuthState = RxCommand == M_OK ? AuthStates::Accepted : AuthStates::Failed;
  }
  // Anything else has no place in this state and is dropped.
}

void TBinkP::ReportPinnedFallback() {
  ReportFailure(1, "TLS is pinned for " + PinKey +
                       ": to allow plain text with it again, remove line " +
                       std::to_string(PinLine) + " of " + PinFile);
}

void TBinkP::StepChooseTLS() {
  // A pinned host without TLS now may be an impostor in the middle.
  const bool pinned = SSLMode == 1 && PinLine > 0;
  const uint8_t mode = pinned ? 2 : SSLMode;
  if (RemoteTLS && mode != 0 && CryptLoaded) {
    SendFrame(M_NUL, "TLS");
    AuthState = AuthStates::WaitTLS;
    return;
  }
  if (mode == 2) {
    if (RemoteTLS) {
      SendFrame(M_ERR, "Client not configured properly for SSL");
      ReportFailure(1, "Cryptlib missing");
    } else {
      SendFrame(M_ERR, "Client requires SSL");
      ReportFailure(1, "Server does not have SSL");
    }
    if (pinned) ReportPinnedFallback();
    AuthState = AuthStates::Failed;
    return;
  }
  if (RemoteTLS && SSLMode == 1 && !CryptLoaded) {
    ReportFailure(1, "SSL ignored; Cryptlib missing");
  }
  AuthState = AuthStates::SendPassword;
}

void TBinkP::StepSendPassword() {
  if (Password.empty()) {
    Unsecured = true;
    Password = "-";
  }
  if (UseCRAM && !Challenge.empty()) {
    Challenge = Digest2String(HMAC_MD5(String2Digest(Challenge), Password));
    SendFrame(M_PWD, "CRAM-MD5-" + Challenge);
  } else if (ForceCRAM) {
    SendFrame(M_ERR, "Required CRAM-MD5 authentication");
    ReportFailure(
        1, "Remote offered no CRAM-MD5 challenge; the link requires one");
    AuthState = AuthStates::Failed;
    return;
  } else {
    SendFrame(M_PWD, Password);
  }
  AuthState = AuthStates::WaitOK;
}

bool TBinkP::DoAuthentication() {
  RestartTimer();
  // Our greeting goes out before anything is read: a remote that opens with
  // its M_ADR would otherwise see it dropped by the greeting step and the
  // handshake would wait for the time-out.
  if (AuthState == AuthStates::Greeting) SendGreeting();
  while (AuthState != AuthStates::Accepted && AuthState != AuthStates::Failed) {
    DoFrameCheck();
    if (FrameReady) HandleAuthFrame();
    // States that act without a frame run at once, one after the other.
    bool acted = true;
    while (acted) {
      acted = true;
      switch (AuthState) {
        case AuthStates::ChooseTLS:
          StepChooseTLS();
          break;
        case AuthStates::SendPassword:
          StepSendPassword();
          break;
        default:
          acted = false;
      }
    }
    if (AuthState == AuthStates::Accepted || AuthState == AuthStates::Failed) {
      break;
    }
    if (!Client.Connected) {
      ReportFailure(1, "Connection lost");
      AuthState = AuthStates::Failed;
    } else if (TimerUp(Timer)) {
      ReportFailure(1, "Session timeout");
      AuthState = AuthStates::Failed;
    }
  }
  if (AuthState == AuthStates::Failed && Client.Connected) {
    WriteOutput();  // our M_ERR, if the stream takes it now
  }
  ReceiveDir = Unsecured ? bbsCfg.UnsecureInboundDir : bbsCfg.InboundDir;
  return AuthState == AuthStates::Accepted;
}

// ---------------------------------------------------------------------------
// File phase

uint16_t TBinkP::EffectiveBlockSize() const {
  if (BlockSize == 0) return kDefaultBlockSize;
  return std::min<uint16_t>(BlockSize, kMaxBlockSize);
}

bool TBinkP::Finished() const {
  return RxState == RxStates::RxDone && TxState == TxStates::TxDone &&
         in_flight_.empty() && settling_.empty() && !OutputWaiting();
}

bool TBinkP::UpkeepWaiting() const {
  return !settling_.empty() || !delivered_.empty();
}

void TBinkP::StartUpkeepClock() {
  if (!UpkeepWaiting()) {
    upkeep_by_ = std::chrono::steady_clock::now() + kUpkeepDelay;
  }
}

void TBinkP::Upkeep() {
  if (!UpkeepWaiting()) return;
  if (std::chrono::steady_clock::now() >= upkeep_by_) {
    RxSettleGroup();
    TxClearDelivered();
    return;
  }
  // A pause of the remote: it may wait for our replies.
  if (!settling_.empty() && in_head_ == in_tail_ &&
      !Client.DataWaiting(std::chrono::milliseconds(0))) {
    RxSettleGroup();
  }
}

void TBinkP::DoTransfers() {
  try {
    SendFrame(M_NUL, "QSIZE " + std::to_string(Queue.EntryCount()) + " files " +
                         StrComma(Queue.TotalBytes()) + " bytes");
    RxState = RxStates::RxWaitFile;
    TxState = TxStates::TxNextFile;
    RestartTimer();
    FrameReady = false;
    resume_pending_ = false;
    flow_upkeep_ = std::make_unique<FlowFileUpkeep>(EchoNode);
    partials_ = std::make_unique<PartialFiles>(ReceiveDir);
    in_.resize(kInputSize);
    rx_parts_.reserve(kWriteParts);
    while (!fatal_ && !Finished() && Client.Connected && !TimerUp(Timer)) {
      // What the remote sent with its M_OK (an M_FILE asking for M_GET,
      // say) is seen before our first announcement.
      DoFrameCheck();
      if (FrameReady) HandleTransferFrame();
      Upkeep();
      TxFill();
      TxProgress();
      if (rx_progress_ && rx_file_) {
        rx_progress_ = false;
        RxNotify(EventKind::kProgress, Outcome::kNone);
      }
    }
    if (!Client.Connected) TakeBufferedFrames();
    // Complete files are stored all the same; their M_GOT goes if the
    // stream takes it now, else the remote offers them again and hears that
    // we have them.
    RxSettleGroup();
    EndReports();
  } catch (const std::exception& e) {
    ReportFailure(1, std::string("Error ") + e.what());
  }
  TxClearDelivered();
  // What was not settled stays queued, and a file cut short stays as a
  // partial file for the next session.
  for (const auto& file : in_flight_) {
    TxNotify(*file, EventKind::kEnd, Outcome::kFailed);
  }
  in_flight_.clear();
  sending_ = nullptr;
  if (rx_file_) RxNotify(EventKind::kEnd, Outcome::kFailed);
  rx_file_.reset();
}

void TBinkP::EndReports() {
  if (!fatal_ && !ended_ && !Finished()) {
    if (TimerUp(Timer)) ReportFailure(1, "Session timeout");
    if (!Client.Connected) ReportFailure(1, "Connection lost");
  }
  if (StatusProc) {
    StatusProc(Owner, kClosingMode, 1,
               "Session ended |08(|15" + std::to_string(TxFiles) +
                   " |07sent|08, |15" + std::to_string(RxFiles) +
                   " |07rcvd|08, |15" + std::to_string(SkipCount) +
                   " |07skip|08)");
  }
  // A last word (our M_ERR, say) goes if the stream takes it now.
  if (Client.Connected) WriteOutput();
}

void TBinkP::HandleTransferFrame() {
  FrameReady = false;
  if (RxIsData) return;  // file data is taken as it is read (TakeInput)
  const std::string text = GetDataStr();
  switch (RxCommand) {
    case M_NUL: {
      const std::string line = text.substr(0, kShortTextMax);
      if (line.compare(0, 5, "QSIZE") == 0) {
        Report(1, "Remote Queue|08: |15" +
                      CleanStatusText(line.size() > 6 ? line.substr(6) : ""));
      }
      return;
    }
    case M_ERR:
      ReportFailure(1, "Remote error: " + CleanStatusText(text));
      fatal_ = true;
      return;
    case M_FILE:
      RxOnFile(text);
      return;
    case M_EOB:
      RxOnEob();
      return;
    case M_GOT:
    case M_SKIP:
    case M_GET:
      TxOnReply(RxCommand, text);
      return;
    default:
      return;  // M_ADR, M_PWD, M_OK, M_BSY have no meaning here
  }
}

// ---- receiving

void TBinkP::Notify(EventKind kind, Outcome outcome, bool sending,
                    const FileProgress& file) const {
  if (FileEventProc) FileEventProc({kind, outcome, sending, file});
}

void TBinkP::RxNotify(EventKind kind, Outcome outcome) const {
  if (FileEventProc) Notify(kind, outcome, false, rx_file_->Progress());
}

void TBinkP::RxReply(uint8_t command, const std::string& word,
                     const IncomingFile& file) {
  SendFrame(command, word + " " + std::to_string(file.size()) + " " +
                         std::to_string(file.time()));
}

// Answers the file being received with `reply` and lets it go.
void TBinkP::RxSettle(uint8_t reply, Outcome outcome) {
  RxReply(reply, rx_word_, *rx_file_);
  if (reply != M_GOT || outcome != Outcome::kDone) ++SkipCount;
  RxNotify(EventKind::kEnd, outcome);
  rx_file_.reset();
  RxState = RxStates::RxWaitFile;
}

void TBinkP::RxRefuse(const std::string& text, const std::string& reason) {
  ReportFailure(1, "Refusing file " +
                       CleanStatusText(RestoreFilename(Word(text, 1))) + " (" +
                       reason + ")");
  SendFrame(M_SKIP, Word(text, 1) + " " + Word(text, 2) + " " + Word(text, 3));
  ++SkipCount;
  rx_file_.reset();
  RxState = RxStates::RxWaitFile;
}

void TBinkP::RxMovedOn() {
  if (rx_file_->complete()) {
    RxComplete();
    return;
  }
  // The remote gave the file up before its end (binkd does when an M_GET
  // makes it go back to another file). Its partial file stays, and M_SKIP
  // keeps it queued there for the next session, instead of leaving it
  // waiting for a reply to the end of this one.
  RxSettle(M_SKIP, Outcome::kFailed);
}

void TBinkP::RxOnEob() {
  if (RxState == RxStates::RxData) RxMovedOn();
  RxSettleGroup();  // the remote waits for our replies now
  resume_pending_ = false;
  RxState = RxStates::RxDone;
}

void TBinkP::RxOnFile(const std::string& raw) {
  if (RxState == RxStates::RxData) RxMovedOn();
  if (RxState != RxStates::RxWaitFile) return;
  const std::string text = raw.substr(0, kShortTextMax);
  const std::optional<FileArgs> args =
      ParseFileArgs(text, /*with_offset=*/true);
  const bool resumed = resume_pending_ && args && rx_file_ &&
                       args->name == rx_file_->wire_name() &&
                       args->size == rx_file_->size() &&
                       args->time == rx_file_->time();
  resume_pending_ = false;
  if (!resumed) {
    rx_file_.reset();
    const std::string local = SafeLocalName(RestoreFilename(Word(text, 1)));
    if (local.empty()) return RxRefuse(text, "bad name");
    // A file of the same name must be in its place before this one is
    // looked at: it may be the same file again.
    if (RxSettling(args ? args->name : "", local)) RxSettleGroup();
    if (!args) return RxRefuse(text, "bad size");
    rx_file_ = std::make_unique<IncomingFile>(*partials_, args->name, local,
                                              args->size, args->time);
    rx_local_ = local;
  }
  rx_word_ = args->word;
  if (args->offset > args->size) return RxRefuse(text, "bad size");
  if (!resumed) {
    switch (rx_file_->CheckLocal(
        [this](uint8_t level, const std::string& t) { Report(level, t); })) {
      case IncomingFile::Verdict::kSkip:
        ReportFailure(1, "Skipping file: " + rx_file_->name());
        return RxSettle(M_SKIP, Outcome::kSkipped);
      case IncomingFile::Verdict::kHave:
        Report(1, "Already have |15" + rx_file_->name() + "|08; |07Skipping");
        return RxSettle(M_GOT, Outcome::kAlreadyThere);
      case IncomingFile::Verdict::kFree:
        break;
    }
  }
  const int64_t have = rx_file_->PartialLength();
  if (args->offset == -1) RemoteNR = true;
  if (!resumed && args->offset != have) {
    // Ask for the file from where our partial copy ends (or from the start
    // when the remote waits for an M_GET).
    SendFrame(M_GET, ReplyArgs(*args) + " " + std::to_string(have));
    if (have > 0) Report(1, "Resuming file at offset " + std::to_string(have));
    resume_pending_ = true;
    return;
  }
  if (args->offset < 0 || args->offset > have) {
    return RxRefuse(text, "bad size");
  }
  RxAccept(args->offset);
}

void TBinkP::RxAccept(int64_t offset) {
  Report(1, "Receiving|08: |15" + rx_file_->name() + " |08(|15" +
                StrComma(rx_file_->size()) + " |07bytes|08)");
  if (!rx_file_->Open(offset)) {
    ReportFailure(2, "Unable to open/create file");
    ReportFailure(
        2, rx_file_->PartialPath() + ": " + IoErrorText(rx_file_->SysError()));
    return RxSettle(M_SKIP, Outcome::kFailed);
  }
  // A file with nothing left to come is complete at its data frame of
  // length 0, or once the remote moves on.
  RxState = RxStates::RxData;
}

int64_t TBinkP::RxPosition() const {
  return rx_file_->position() + static_cast<int64_t>(rx_parts_bytes_);
}

void TBinkP::RxDataPart(const uint8_t* data, std::size_t size) {
  if (RxState != RxStates::RxData) return;  // data outside a file is dropped
  if (parser_.BodyGot() == 0 &&
      RxPosition() + static_cast<int64_t>(parser_.Length()) >
          rx_file_->size()) {
    SendFrame(M_ERR, "Data beyond file size");
    ReportFailure(1, "Data beyond file size for " + rx_file_->name());
    rx_parts_.clear();
    rx_parts_bytes_ = 0;
    rx_file_->Discard();
    RxNotify(EventKind::kEnd, Outcome::kFailed);
    rx_file_.reset();
    RxState = RxStates::RxWaitFile;
    fatal_ = true;
    return;
  }
  rx_parts_.push_back({const_cast<uint8_t*>(data), size});
  rx_parts_bytes_ += size;
  if (rx_parts_.size() == kWriteParts) RxWriteParts();
}

void TBinkP::RxDataEnd() {
  RestartTimer();
  if (RxState != RxStates::RxData || RxPosition() < rx_file_->size()) return;
  RxWriteParts();
  if (RxState == RxStates::RxData) RxComplete();
}

void TBinkP::RxWriteParts() {
  if (rx_parts_.empty()) return;
  const bool written = rx_file_->Write(rx_parts_.data(), rx_parts_.size());
  rx_parts_.clear();
  rx_parts_bytes_ = 0;
  rx_progress_ = true;
  if (!written) RxFailed("write", rx_file_->SysError());
}

void TBinkP::RxFailed(const std::string& what, int error) {
  ReportFailure(2, "Unable to " + what + " " + rx_file_->name() + ": " +
                       IoErrorText(error));
  RxSettle(M_SKIP, Outcome::kFailed);
}

void TBinkP::RxComplete() {
  rx_file_->Finish();
  StartUpkeepClock();
  settling_.push_back({std::move(rx_file_), rx_word_, rx_local_});
  RxState = RxStates::RxWaitFile;
  if (settling_.size() >= kUpkeepFiles) RxSettleGroup();
}

bool TBinkP::RxSettling(const std::string& name,
                        const std::string& local) const {
  return std::any_of(settling_.begin(), settling_.end(), [&](const auto& s) {
    return s.file->wire_name() == name || s.local == local;
  });
}

void TBinkP::RxSettleGroup() {
  if (settling_.empty()) return;
  std::vector<IncomingFile*> files;
  for (const Settling& s : settling_) files.push_back(s.file.get());
  const std::vector<bool> stored = StoreFiles(files);
  for (std::size_t i = 0; i < settling_.size(); ++i) {
    const IncomingFile& file = *settling_[i].file;
    if (stored[i]) {
      ++RxFiles;
      RxKB += KiloBytes(file.size());
      RxReply(M_GOT, settling_[i].word, file);
    } else {
      ReportFailure(2, "Unable to store " + file.name() + ": " +
                           IoErrorText(file.SysError()));
      RxReply(M_SKIP, settling_[i].word, file);
      ++SkipCount;
    }
    Notify(EventKind::kEnd, stored[i] ? Outcome::kDone : Outcome::kFailed,
           false, file.Progress());
  }
  settling_.clear();
}

// ---- sending

void TBinkP::TxNotify(const InFlight& f, EventKind kind,
                      Outcome outcome) const {
  if (FileEventProc) Notify(kind, outcome, true, f.file.Progress());
}

void TBinkP::TxFill() {
  while (Client.Connected && OutputLeft() < kOutputLowWater) {
    if (sending_ != nullptr) {
      if (sending_->waiting_get) return;
      TxQueueData();
      continue;
    }
    if (TxResumeAsked()) continue;
    if (TxState == TxStates::TxDone) return;
    if (!TxAnnounceNext()) {
      SendFrame(M_EOB, "");
      TxState = TxStates::TxDone;
      return;
    }
  }
}

bool TBinkP::TxAnnounceNext() {
  while (Queue.Next()) {
    RecQueueEntry& entry = Queue.Entry(Queue.Current());
    Report(1, "Sending|08: |15" + entry.SendAs + " |08(|15" +
                  StrComma(entry.Bytes) + " |07bytes|08)");
    auto f = std::make_unique<InFlight>(entry.SendAs);
    if (!f->file.Open(entry.SourceDir + entry.SourceName)) {
      ReportFailure(1, "Unable to open file (" + std::to_string(IoCode) +
                           "): " + entry.SourceName);
      continue;
    }
    f->entry = &entry;
    f->waiting_get = RemoteNR;
    WaitGet = RemoteNR;
    SendFrame(M_FILE, f->file.Args() + (RemoteNR ? " -1" : " 0"));
    f->announce_mark = out_queued_;
    sending_ = f.get();
    in_flight_.push_back(std::move(f));
    TxState = TxStates::TxSending;
    return true;
  }
  return false;
}

void TBinkP::TxQueueData() {
  Queued(sending_->file.ReadFrames(OutputRoom(kDataBatch), kDataBatch,
                                   EffectiveBlockSize()));
  if (!sending_->file.finished()) return;
  sending_->end_mark = out_queued_;
  sending_ = nullptr;
  if (TxState != TxStates::TxDone) TxState = TxStates::TxNextFile;
}

void TBinkP::TxProgress() {
  if (!FileEventProc) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - tx_told_ < ProgressEvery) return;
  tx_told_ = now;
  // What the host has not got across yet is not the remote's either.
  const uint64_t unsent =
      std::min<uint64_t>(std::max(Client.UnsentBytes(), 0), out_written_);
  const uint64_t taken = out_written_ - unsent;
  for (const auto& f : in_flight_) {
    if (f->end_mark == 0 && f.get() != sending_) continue;  // no data yet
    FileProgress p = f->file.Progress();
    // Its data queued so far ends here in the output.
    const uint64_t end = f->end_mark != 0 ? f->end_mark : out_queued_;
    const uint64_t waiting = end > taken ? end - taken : 0;
    const auto moved = static_cast<uint64_t>(p.bytes - p.start_offset);
    p.bytes -= static_cast<int64_t>(std::min(waiting, moved));
    if (p.bytes == f->told) continue;
    f->told = p.bytes;
    Notify(EventKind::kProgress, Outcome::kNone, true, p);
  }
}

bool TBinkP::TxResumeAsked() {
  for (const auto& f : in_flight_) {
    if (!f->resend) continue;
    f->resend = false;
    sending_ = f.get();
    SendFrame(M_FILE,
              f->file.Args() + " " + std::to_string(f->file.position()));
    return true;
  }
  return false;
}

TBinkP::InFlight* TBinkP::TxFind(const FileArgs& args) {
  for (const auto& f : in_flight_) {
    const OutgoingFile& file = f->file;
    // binkd and others escape otherwise than we do: the restored names
    // count as well as the words.
    if ((args.word == file.word() ||
         args.name == RestoreFilename(file.word())) &&
        args.size == file.size() && args.time == file.time() &&
        read_mark_ >= f->announce_mark) {
      return f.get();
    }
  }
  return nullptr;
}

void TBinkP::TxOnReply(uint8_t command, const std::string& text) {
  const std::optional<FileArgs> args =
      ParseFileArgs(text.substr(0, kShortTextMax), command == M_GET);
  InFlight* f = args ? TxFind(*args) : nullptr;
  if (f == nullptr) {
    // Nothing is erased, struck or counted for a reply to no file of ours.
    ReportFailure(1, std::string("Ignoring ") + ReplyName(command) +
                         " for a file not in flight: " + CleanStatusText(text));
    return;
  }
  if (command == M_GET) return TxGet(*f, args->offset);
  if (command == M_SKIP) {
    // The file stays queued for the next session.
    ++SkipCount;
    return TxSettle(f, Outcome::kSkipped);
  }
  // Confirmed once every byte went out; before that the remote had it.
  if (f != sending_ && f->end_mark != 0 && read_mark_ >= f->end_mark) {
    ++TxFiles;
    TxKB += KiloBytes(f->file.size());
    TxDelivered(*f);
    return TxSettle(f, Outcome::kDone);
  }
  ++SkipCount;
  Report(1, "Remote already has file");
  TxDelivered(*f);
  TxSettle(f, Outcome::kAlreadyThere);
}

void TBinkP::TxDelivered(InFlight& f) {
  f.entry->State = QueueState::kSent;
  f.file.Close();
  StartUpkeepClock();
  delivered_.push_back(f.entry);
  if (delivered_.size() >= kUpkeepFiles) TxClearDelivered();
}

void TBinkP::TxClearDelivered() {
  if (delivered_.empty()) return;
  std::vector<std::string> paths;
  for (const RecQueueEntry* entry : delivered_) {
    paths.push_back(entry->SourceDir + entry->SourceName);
    if (!entry->keep_file) FileErase(paths.back());
  }
  flow_upkeep_->Strike(paths);
  delivered_.clear();
}

void TBinkP::TxSettle(InFlight* f, Outcome outcome) {
  TxNotify(*f, EventKind::kEnd, outcome);
  if (f == sending_) {
    sending_ = nullptr;
    WaitGet = false;
    if (TxState != TxStates::TxDone) TxState = TxStates::TxNextFile;
  }
  std::erase_if(in_flight_, [f](const auto& p) { return p.get() == f; });
}

void TBinkP::TxGet(InFlight& f, int64_t offset) {
  if (!f.file.Seek(offset)) {
    // Abandoned without a word to the remote; it stays queued.
    ReportFailure(2, "Tx Unable to seek to " + std::to_string(offset));
    return TxSettle(&f, Outcome::kFailed);
  }
  f.waiting_get = false;
  f.end_mark = 0;
  if (&f == sending_) WaitGet = false;
  if (sending_ == nullptr || &f == sending_) {
    sending_ = &f;
    SendFrame(M_FILE, f.file.Args() + " " + std::to_string(offset));
    if (TxState != TxStates::TxDone) TxState = TxStates::TxSending;
    return;
  }
  // Another file's data is going out: this one follows it.
  f.resend = true;
}

}  // namespace wavecall
