#include "binkp/binkp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "config/base_config.h"
#include "net/socket.h"
#include "outbound/node_outbound.h"
#include "outbound/protocol_queue.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/md5.h"
#include "support/str.h"
#include "support/version.h"

namespace wavecall {

using namespace binkp_format;

namespace {

constexpr int kIdleWaitMs = 100;
// Received data is written to the file in pieces of this size.
constexpr std::size_t kRxWriteBuffer = 256 * 1024;

std::string Word(const std::string& text, int n) {
  return StrWordGet(n, text, ' ');
}

// A whole number word, or `fallback` when the word is not one.
int64_t NumberWord(const std::string& text, int n, int64_t fallback) {
  const std::string w = Word(text, n);
  const char* first = w.data() + (!w.empty() && w[0] == '+' ? 1 : 0);
  const char* last = w.data() + w.size();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return fallback;
  return value;
}

int32_t KiloBytes(int64_t size) {
  if (size <= 0) return 0;
  return static_cast<int32_t>(size < 1024 ? 1 : size / 1024);
}

}  // namespace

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
      Queue(queue),
      tx_buffer_(std::max<std::size_t>(
          kBufferSize, kTxBatchBytes + kTxBatchFrames * kHeaderSize)),
      rx_pending_(kRxWriteBuffer) {}

TBinkP::~TBinkP() {
  RxClosePartial();
  TxCloseFile();
}

void TBinkP::Report(uint8_t level, const std::string& text) {
  if (StatusProc) StatusProc(Owner, 0, level, text);
}

void TBinkP::RestartTimer() { Timer = TimerSet(TimeOut); }

// ---------------------------------------------------------------------------
// Frame layer

bool TBinkP::WriteAll(const uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size && Client.Connected) {
    const int32_t n =
        Client.WriteBuf(data + sent, static_cast<int32_t>(size - sent));
    if (n <= 0) {
      Client.Connected = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent == size;
}

void TBinkP::SendFrame(uint8_t Command, std::string_view Data) {
  const std::string frame = EncodeCommandFrame(Command, Data);
  Client.BufFlush();
  WriteAll(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  if (Command == M_PWD) {
    Report(3, "S: PWD");
  } else {
    Report(3, "S: " + BinkCmdName(Command) + " " + std::string(Data));
  }
  RestartTimer();
}

bool TBinkP::Streaming() const {
  return TxState == TxStates::TxSending && !WaitGet;
}

void TBinkP::DoFrameCheck() {
  if (FrameReady) return;
  if (parser_.Ready()) parser_.Consume();  // its consumer cleared FrameReady
  if (!Client.Connected) return;
  if (!Client.DataWaiting(
          std::chrono::milliseconds(Streaming() ? 0 : kIdleWaitMs)))
    return;
  ReadFrame();
}

void TBinkP::ReadFrame() {
  const int64_t wait_ms = TimeOut * 10;
  while (Client.Connected && !parser_.Ready()) {
    // The rest of a frame gets the session time-out to arrive, every time
    // the input runs dry: a peer that stalls in the middle of a frame must
    // not hold the read.
    if (!Client.DataWaiting(std::chrono::milliseconds(wait_ms))) {
      if (!Client.Connected) break;
      Report(1, "Data frame timeout");
      Client.Connected = false;
      parser_.Reset();
      return;
    }
    const int32_t got = Client.ReadBuf(parser_.WritePtr(),
                                       static_cast<int32_t>(parser_.Wanted()));
    if (got > 0) {
      parser_.Commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0) {
      std::string last_error;
      if (auto* socket = dynamic_cast<TSocket*>(&Client)) {
        last_error = socket->LastError;
      }
      Report(1, "Error receiving data (Msg=" + last_error +
                    " Size=" + std::to_string(parser_.BodyGot()) + "/" +
                    std::to_string(parser_.Length()) +
                    ") (Res=" + std::to_string(got) + ")");
      SendFrame(M_ERR, "Error receiving data");
      RxState = RxStates::RxDone;
      TxState = TxStates::TxDone;
      Client.Connected = false;
      parser_.Reset();
      return;
    }
    // Nothing this time: wait, then read again.
  }
  if (!parser_.Ready()) {
    parser_.Reset();
    return;
  }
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
    TLSActive = StartTLS ? StartTLS() : false;
    if (TLSActive) {
      AuthState = AuthStates::SendPassword;
      return;
    }
    Report(1, "Failed to activate SSL");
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
  Report(1, "Remote did not present " +
                Addr2Str(EchoNode.Address, /*WithPoint=*/true) +
                "; it presented " + CleanStatusText(StrStripB(text, ' ')));
  AuthState = AuthStates::Failed;
}

void TBinkP::HandleAuthFrame() {
  FrameReady = false;
  if (RxIsData) return;  // no file data belongs in the handshake
  const std::string text = GetDataStr();
  switch (RxCommand) {
    case M_BSY:
      Report(1, "Remote system is BUSY (" + CleanStatusText(text) + ")");
      AuthState = AuthStates::Failed;
      return;
    case M_ERR:
      Report(1, "Remote error: " + CleanStatusText(text));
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
  Report(1, "TLS is pinned for " + PinKey +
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
      Report(1, "Cryptlib missing");
    } else {
      SendFrame(M_ERR, "Client requires SSL");
      Report(1, "Server does not have SSL");
    }
    if (pinned) ReportPinnedFallback();
    AuthState = AuthStates::Failed;
    return;
  }
  if (RemoteTLS && SSLMode == 1 && !CryptLoaded) {
    Report(1, "SSL ignored; Cryptlib missing");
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
      Report(1, "Connection lost");
      AuthState = AuthStates::Failed;
    } else if (TimerUp(Timer)) {
      Report(1, "Session timeout");
      AuthState = AuthStates::Failed;
    }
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

void TBinkP::DoTransfers() {
  try {
    SendFrame(M_NUL, "QSIZE " + std::to_string(Queue.EntryCount()) + " files " +
                         StrComma(Queue.TotalBytes()) + " bytes");
    RxState = RxStates::RxWaitFile;
    TxState = TxStates::TxNextFile;
    RestartTimer();
    FrameReady = false;
    resume_pending_ = false;
    while (true) {
      DoFrameCheck();
      if (FrameReady) HandleTransferFrame();
      if (!fatal_) TxStep();
      if (fatal_) break;
      if (RxState == RxStates::RxDone && TxState == TxStates::TxDone) break;
      if (!Client.Connected || TimerUp(Timer)) break;
    }
    // A read error marks both sides done: its own report says what
    // happened, so "Connection lost" is not added to it.
    const bool done =
        RxState == RxStates::RxDone && TxState == TxStates::TxDone;
    if (!fatal_ && !done && TimerUp(Timer)) Report(1, "Session timeout");
    if (!fatal_ && !done && !Client.Connected) Report(1, "Connection lost");
    Report(1, "Session ended |08(|15" + std::to_string(TxFiles) +
                  " |07sent|08, |15" + std::to_string(RxFiles) +
                  " |07rcvd|08, |15" + std::to_string(SkipCount) +
                  " |07skip|08)");
    if (Client.Connected) Client.BufFlush();
  } catch (const std::exception& e) {
    Report(1, std::string("Error ") + e.what());
  }
  RxClosePartial();
  TxCloseFile();
}

void TBinkP::HandleTransferFrame() {
  FrameReady = false;
  if (RxIsData) {
    RxOnData();
    return;
  }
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
      Report(1, "Remote error: " + CleanStatusText(text));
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

std::string TBinkP::RxPartialPath() const {
  return ReceiveDir + PartialFileName(rx_wire_name_, rx_size_, rx_time_);
}

void TBinkP::RxClosePartial() {
  if (rx_file_.IsOpen()) {
    RxFlush();  // what has arrived stays, for the next session to resume
    rx_file_.Close();
  }
  rx_pending_len_ = 0;
}

void TBinkP::RxReply(uint8_t command) {
  std::string args = rx_wire_word_ + " " + std::to_string(rx_size_) + " " +
                     std::to_string(rx_time_);
  SendFrame(command, args);
}

void TBinkP::RxRefuse(const std::string& reason) {
  Report(1, "Refusing file " + CleanStatusText(rx_wire_name_) + " (" + reason +
                ")");
  RxReply(M_SKIP);
  ++SkipCount;
}

void TBinkP::RxOnEob() {
  RxClosePartial();  // a file cut short stays as a partial file
  resume_pending_ = false;
  RxState = RxStates::RxDone;
}

void TBinkP::RxOnFile(const std::string& raw) {
  if (RxState == RxStates::RxData) {
    // The remote gave up the file in progress; its partial file stays.
    RxClosePartial();
    RxState = RxStates::RxWaitFile;
  }
  if (RxState != RxStates::RxWaitFile) return;
  const std::string text = raw.substr(0, kShortTextMax);
  const std::string word = Word(text, 1);
  const std::string wire_name = RestoreFilename(word);
  const int64_t size = NumberWord(text, 2, -1);
  const int64_t time = NumberWord(text, 3, 0);
  const int64_t offset = NumberWord(text, 4, -2);

  const bool resumed = resume_pending_ && wire_name == rx_wire_name_ &&
                       size == rx_size_ && time == rx_time_;
  resume_pending_ = false;
  rx_wire_word_ = word;
  rx_wire_name_ = wire_name;
  rx_size_ = size;
  rx_time_ = time;

  if (!resumed) {
    rx_name_ = SafeLocalName(wire_name);
    if (rx_name_.empty()) {
      RxRefuse("bad name");
      return;
    }
  }
  if (size < 0 || offset < -1 || offset > size) {
    RxRefuse("bad size");
    return;
  }

  if (!resumed && RxSettledByLocalFile()) return;
  const int64_t have = RxPartialLength();

  if (offset == -1) RemoteNR = true;
  if (!resumed && offset != have) {
    // Ask for the file from where our partial copy ends (or from the start
    // when the remote waits for an M_GET).
    SendFrame(M_GET, rx_wire_word_ + " " + std::to_string(size) + " " +
                         std::to_string(time) + " " + std::to_string(have));
    if (have > 0) Report(1, "Resuming file at offset " + std::to_string(have));
    resume_pending_ = true;
    return;
  }
  if (offset < 0 || offset > have) {
    RxRefuse("bad size");
    return;
  }
  RxAccept(offset);
}

bool TBinkP::RxSettledByLocalFile() {
  const std::string base = rx_name_;
  int counter = 0;
  struct stat st;
  while (stat((ReceiveDir + rx_name_).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      Report(1, "Skipping file: " + rx_name_);
      RxReply(M_SKIP);
      ++SkipCount;
      return true;
    }
    if (st.st_mtime == rx_time_ && st.st_size == rx_size_) {
      // A partial file of this announcement is a leftover of a session cut
      // between storing the file and confirming it; it is not needed now.
      FileErase(RxPartialPath());
      Report(1, "Already have |15" + rx_name_ + "|08; |07Skipping");
      RxReply(M_GOT);
      ++SkipCount;
      return true;
    }
    // A complete file is never written to again, so anything else is
    // stored beside it.
    rx_name_ = RenamedFileName(base, ++counter);
    Report(1, "Renaming file " + CleanStatusText(rx_wire_name_) + " to " +
                  rx_name_);
  }
  return false;
}

int64_t TBinkP::RxPartialLength() {
  const std::string partial =
      PartialFileName(rx_wire_name_, rx_size_, rx_time_);
  int64_t have = 0;
  for (const DirEntry& e :
       DirList(ReceiveDir + PartialFilePattern(rx_wire_name_))) {
    if (e.IsDir) continue;
    if (e.Name == partial && e.Size <= rx_size_) {
      have = e.Size;
      continue;
    }
    FileErase(ReceiveDir + e.Name);
  }
  return have;
}

void TBinkP::RxAccept(int64_t offset) {
  Report(1, "Receiving|08: |15" + rx_name_ + " |08(|15" + StrComma(rx_size_) +
                " |07bytes|08)");
  RxClosePartial();
  const std::string path = RxPartialPath();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) rx_file_.Attach(fd);
  if (fd < 0 || ftruncate(fd, offset) != 0 || !rx_file_.SeekBytes(offset)) {
    RxClosePartial();
    Report(2, "Unable to open/create file");
    RxReply(M_SKIP);
    ++SkipCount;
    return;
  }
  rx_offset_ = offset;
  rx_pending_len_ = 0;
  RxState = RxStates::RxData;
  if (rx_offset_ == rx_size_) RxComplete();
}

void TBinkP::RxOnData() {
  if (RxState != RxStates::RxData) return;  // data outside a file is dropped
  const int64_t length = RxLength;
  if (rx_offset_ + length > rx_size_) {
    SendFrame(M_ERR, "Data beyond file size");
    Report(1, "Data beyond file size for " + rx_name_);
    rx_pending_len_ = 0;
    RxClosePartial();
    FileErase(RxPartialPath());
    RxState = RxStates::RxWaitFile;
    fatal_ = true;
    return;
  }
  if (!RxWrite(parser_.Body(), static_cast<std::size_t>(length))) {
    RxWriteFailed();
    return;
  }
  rx_offset_ += length;
  if (rx_offset_ == rx_size_) RxComplete();
}

bool TBinkP::RxWrite(const uint8_t* data, std::size_t size) {
  if (rx_pending_len_ + size > rx_pending_.size() && !RxFlush()) return false;
  std::memcpy(rx_pending_.data() + rx_pending_len_, data, size);
  rx_pending_len_ += size;
  return true;
}

bool TBinkP::RxFlush() {
  const bool written = rx_file_.Write(rx_pending_.data(), rx_pending_len_);
  rx_pending_len_ = 0;
  return written;
}

void TBinkP::RxWriteFailed() {
  Report(2, "Unable to write " + rx_name_ + ": " +
                IoErrorText(rx_file_.SysError()));
  RxClosePartial();
  RxReply(M_SKIP);
  ++SkipCount;
  RxState = RxStates::RxWaitFile;
}

void TBinkP::RxComplete() {
  if (!RxFlush()) {
    RxWriteFailed();
    return;
  }
  SetUnixFileTime(rx_file_, rx_time_);
  // The remote drops its copy on our M_GOT: the data must be on disk first.
  if (!rx_file_.Sync()) {
    RxWriteFailed();
    return;
  }
  RxClosePartial();
  const std::string partial = RxPartialPath();
  // Never over a file that appeared meanwhile: link fails on an existing
  // name, so the next free name is taken instead.
  const std::string base = rx_name_;
  int counter = 0;
  while (true) {
    const std::string target = ReceiveDir + rx_name_;
    if (FileRenameNoReplace(partial, target)) break;
    const int err = errno;
    if (err == EEXIST) {
      rx_name_ = RenamedFileName(base, ++counter);
      continue;
    }
    Report(2, "Unable to store " + rx_name_ + ": " + IoErrorText(err));
    RxReply(M_SKIP);
    ++SkipCount;
    RxState = RxStates::RxWaitFile;
    return;
  }
  RxReply(M_GOT);
  ++RxFiles;
  RxKB += KiloBytes(rx_size_);
  RxState = RxStates::RxWaitFile;
}

// ---- sending

void TBinkP::TxCloseFile() {
  if (tx_fd_ >= 0) close(tx_fd_);
  tx_fd_ = -1;
}

std::string TBinkP::TxFileArgs() const {
  return EscapeFilename(tx_entry_->SendAs) + " " + std::to_string(tx_size_) +
         " " + std::to_string(tx_time_);
}

void TBinkP::TxStep() {
  switch (TxState) {
    case TxStates::TxNextFile:
      TxNextFileStep();
      return;
    case TxStates::TxSending:
      if (!WaitGet) TxSendBlock();
      return;
    case TxStates::TxWaitGot:
    case TxStates::TxDone:
      return;
  }
}

void TBinkP::TxNextFileStep() {
  TxCloseFile();
  tx_entry_ = nullptr;
  if (!Queue.Next()) {
    SendFrame(M_EOB, "");
    TxState = TxStates::TxDone;
    return;
  }
  RecQueueEntry& entry = Queue.Entry(Queue.Current());
  Report(1, "Sending|08: |15" + entry.SendAs + " |08(|15" +
                StrComma(entry.Bytes) + " |07bytes|08)");
  const std::string path = entry.SourceDir + entry.SourceName;
  tx_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (tx_fd_ < 0 || fstat(tx_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    IoCode = IoCodeFromErrno(tx_fd_ < 0 ? errno : EISDIR);
    TxCloseFile();
    Report(1, "Unable to open file (" + std::to_string(IoCode) +
                  "): " + entry.SourceName);
    return;  // the next pass takes the next entry
  }
  tx_entry_ = &entry;
  tx_time_ = st.st_mtime;
  tx_size_ = st.st_size;
  tx_pos_ = 0;
  SendFrame(M_FILE, TxFileArgs() + (RemoteNR ? " -1" : " 0"));
  WaitGet = RemoteNR;
  TxState = TxStates::TxSending;
}

void TBinkP::TxSendBlock() {
  // Up to kTxBatchBytes of data frames leave in one write, read from the
  // file with one call; the remote's answers are looked at between batches.
  const std::size_t block = EffectiveBlockSize();
  const std::size_t frames_max =
      std::clamp<std::size_t>(kTxBatchBytes / block, 1, kTxBatchFrames);
  iovec iov[kTxBatchFrames];
  std::size_t sizes[kTxBatchFrames];
  std::size_t frames = 0;
  std::size_t wanted = 0;
  int64_t left = tx_size_ - tx_pos_;
  uint8_t* p = tx_buffer_.data();
  while (frames < frames_max) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<int64_t>(static_cast<int64_t>(block), left));
    iov[frames] = {p + kHeaderSize, n};
    sizes[frames++] = n;
    p += kHeaderSize + n;
    left -= static_cast<int64_t>(n);
    wanted += n;
    if (n < block) break;  // the last frame of the file
  }
  std::size_t got = 0;
  while (got < wanted) {
    // Skip what a short read already filled.
    std::size_t skip = got;
    int first = 0;
    while (skip >= sizes[first] && sizes[first] > 0) skip -= sizes[first++];
    iovec rest[kTxBatchFrames];
    int count = 0;
    for (std::size_t i = static_cast<std::size_t>(first); i < frames; ++i) {
      rest[count] = iov[i];
      if (count == 0) {
        rest[0].iov_base = static_cast<uint8_t*>(rest[0].iov_base) + skip;
        rest[0].iov_len -= skip;
      }
      ++count;
    }
    const ssize_t n =
        preadv(tx_fd_, rest, count, tx_pos_ + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: send what there is
    got += static_cast<std::size_t>(n);
  }
  // Headers; a short read ends the file at the frame it stopped in.
  std::size_t remaining = got;
  std::size_t bytes = 0;
  bool last = false;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = std::min(sizes[i], remaining);
    remaining -= n;
    EncodeDataHeader(static_cast<uint16_t>(n), tx_buffer_.data() + bytes);
    bytes += kHeaderSize + n;
    if (n < block) {
      last = true;
      break;
    }
  }
  WriteAll(tx_buffer_.data(), bytes);
  RestartTimer();
  tx_pos_ += static_cast<int64_t>(got);
  if (last) TxState = TxStates::TxWaitGot;
}

void TBinkP::TxDelivered() {
  tx_entry_->State = QueueState::kSent;
  TxCloseFile();
  const std::string path = tx_entry_->SourceDir + tx_entry_->SourceName;
  if (!tx_entry_->keep_file) FileErase(path);
  RemoveFromFLO(EchoNode, path);
}

void TBinkP::TxOnReply(uint8_t command, const std::string& text) {
  if (TxState != TxStates::TxSending && TxState != TxStates::TxWaitGot) return;
  if (tx_entry_ == nullptr) return;
  if (command == M_SKIP) {
    TxCloseFile();
    ++SkipCount;
    TxState = TxStates::TxNextFile;
    return;
  }
  if (command == M_GOT) {
    // Once every byte is out, M_GOT is the remote's confirmation, whether
    // or not the closing empty frame has gone yet.
    const bool all_sent =
        TxState == TxStates::TxWaitGot || (tx_pos_ == tx_size_ && !WaitGet);
    if (all_sent) {
      ++TxFiles;
      TxKB += KiloBytes(tx_size_);
    } else {
      ++SkipCount;
      Report(1, "Remote already has file");
    }
    TxDelivered();
    TxState = TxStates::TxNextFile;
    return;
  }
  // M_GET: send again from the offset asked for, also after the last block
  // went out (the remote may hold part of the file from an earlier session).
  const std::string word = Word(text.substr(0, kShortTextMax), 4);
  const int64_t offset = NumberWord(text, 4, -1);
  WaitGet = false;
  if (offset < 0 || offset > tx_size_ || tx_fd_ < 0) {
    Report(2, "Tx Unable to seek to " + CleanStatusText(word));
    TxCloseFile();
    TxState = TxStates::TxNextFile;
    return;
  }
  tx_pos_ = offset;
  SendFrame(M_FILE, TxFileArgs() + " " + std::to_string(offset));
  TxState = TxStates::TxSending;
}

}  // namespace wavecall
