/*
 * Exchanges files with an FTP server: login, name listing, download, upload and resumed download.
 * A transfer starts in StartTransfer, which picks passive or active mode, gets the data connection
 * open and sends the command; the bytes then move over DataSocket, and FinishTransfer closes it
 * and waits for the server's 226. A passive connection is opened before the command, an active one
 * is accepted after the preliminary reply. SetPassive leaves DataPort, IsPassive and listener_ for
 * OpenDataSession to use, and Failure keeps the reason of a failed step. OpenConnection and
 * Authenticate come before the rest.
 */
#include "ftp/ftp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/line_socket.h"
#include "support/file.h"
#include "support/interrupt.h"
#include "support/str.h"

namespace wavecall {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 32768;

// 125 says the data connection is open already, 150 that it is about to be opened; with either the
// server goes ahead with the transfer.
bool Preliminary(int32_t code) { return code == 125 || code == 150; }

// Closes a socket without the drain of an orderly shutdown: a caller we
// refuse, or a listener, which has nothing to drain; neither may hold us
// up.
void Refuse(TIOSocket& socket) {
  if (socket.SocketHandle != -1) close(socket.SocketHandle);
  // The handle is forgotten because the system may give the same number to another file, which a
  // second close would hit.
  socket.SocketHandle = -1;
}

}  // namespace

TFTPClient::TFTPClient(const std::string& NetInterface)
    : TTCPClient(NetInterface), random_(std::random_device{}()) {
  DataPort = RandomPort();
}

TFTPClient::~TFTPClient() {
  DataSocket.reset();
  DropListener();
}

void TFTPClient::DropListener() {
  if (listener_) Refuse(*listener_);
  listener_.reset();
}

uint16_t TFTPClient::RandomPort() {
  // The distribution includes both its ends, hence the extra 1: PortMin can be picked, PortMax
  // cannot.
  std::uniform_int_distribution<uint32_t> pick(0, PortMax - PortMin - 1u);
  return static_cast<uint16_t>(PortMin + pick(random_));
}

bool TFTPClient::OpenConnection(const std::string& Host) {
  const std::string host = StrWordGet(1, Host, ':');
  uint16_t port = static_cast<uint16_t>(StrS2I(StrWordGet(2, Host, ':')));
  // "ftp.example:2121" gives port 2121; a port that comes out as 0 becomes the standard FTP port.
  if (port == 0) port = 21;
  if (!Connect(host, port)) return false;
  // Takes the server's greeting off the control connection, so that the next reply read belongs to
  // the next command.
  GetResponse();
  return true;
}

// The result is false by design, so that callers can write `condition || Fail(reason)` as one
// return value.
bool TFTPClient::Fail(const std::string& why) {
  Failure = why;
  return false;
}

// Passes the code through unchanged; a negative one stands for no usable reply, and its reason is
// kept right away.
int32_t TFTPClient::Replied(int32_t code) {
  if (code < 0) Failure = LastReply();
  return code;
}

// The counterpart of Replied: records the server's words for a real reply code. With a negative
// code Failure is left as the failing step set it.
void TFTPClient::Refused(int32_t code) {
  if (code >= 0) Failure = LastReply();
}

bool TFTPClient::Authenticate(const std::string& User,
                              const std::string& Password) {
  if (SendCommand("USER " + User, "") != 331) return Fail(LastReply());
  if (SendCommand("PASS " + Password, "PASS <not shown>") != 230)
    return Fail(LastReply());
  // Binary type, so files travel byte for byte and the offset sent with REST counts the same bytes
  // as the local file. In stream mode, set next, the end of a file is the closing of the data
  // connection, which the receiving loop relies on.
  SendCommand("TYPE I", "");
  SendCommand("MODE S", "");
  return true;
}

bool TFTPClient::ChangeDirectory(const std::string& Dir) {
  return SendCommand("CWD " + Dir, "") == 250 || Fail(LastReply());
}

bool TFTPClient::SetPassive(bool Passive) {
  // A listener left from an earlier command is of no use to the next one, in either mode.
  DropListener();
  if (Passive) {
    if (SendCommand("PASV", "") != 227) return Fail(LastReply());
    // The six numbers stand in brackets, as in "227 Entering Passive Mode (10,0,0,5,200,21)": four
    // for the address, two for the port.
    const size_t open = ResponseStr.find('(');
    const size_t close =
        open == std::string::npos ? open : ResponseStr.find(')', open);
    const std::string fields =
        open == std::string::npos
            ? ""
            : ResponseStr.substr(open + 1, close - open - 1);
    std::vector<int64_t> n;
    for (int i = 1; i <= 6; ++i)
      n.push_back(StrS2I(StrWordGet(i, fields, ',')));
    DataIP = StrI2S(n[0]) + "." + StrI2S(n[1]) + "." + StrI2S(n[2]) + "." +
             StrI2S(n[3]);
    // The port comes in two bytes, high one first: 200 and 21 give 200 * 256 + 21 = 51221. The
    // masks keep each half within a byte, so the sum fits 16 bits.
    DataPort = static_cast<uint16_t>((n[4] & 255) * 256 + (n[5] & 255));
    IsPassive = true;
    return true;
  }
  IsPassive = false;
  if (!Client) return false;
  // The listener is ready before PORT goes out: some servers connect as
  // soon as they read it. From a random port on, the ports of the range are
  // tried in turn: on a busy host many of them are held by connections that
  // are closing.
  const uint32_t span = PortMax - PortMin;
  const uint32_t first = RandomPort() - PortMin;
  for (uint32_t step = 0; step < span && !listener_; ++step) {
    // Wraps round within the range, so each port is tried at most once: with a span of 100 and a
    // start of 98 the offsets run 98, 99, 0, 1 and so on.
    DataPort = static_cast<uint16_t>(PortMin + (first + step) % span);
    listener_ = std::make_unique<TIOSocket>();
    if (listener_->WaitInit(NetInterface, DataPort) != 0) DropListener();
  }
  if (!listener_) return Fail("Cannot listen for a data connection");
  // PORT wants the address and port as six numbers with commas, the reverse of the PASV reply:
  // port 51221 is sent as "200,21".
  const std::string host = StrReplace(Client->HostIP, ".", ",");
  return SendCommand("PORT " + host + "," + StrI2S(DataPort / 256) + "," +
                         StrI2S(DataPort % 256),
                     "") == 200 ||
         Fail(LastReply());
}

bool TFTPClient::OpenDataSession() {
  DataSocket.reset();
  if (!Client) return false;
  if (IsPassive) {
    DataSocket = std::make_unique<TIOSocket>();
    // Connects to the peer of the control connection and takes only the port from the PASV reply.
    // This works even when a server behind address translation names an address that cannot be
    // reached from here.
    if (DataSocket->Connect(Client->PeerIP, DataPort)) return true;
    Failure = "No data connection: " + DataSocket->ConnectError;
    DataSocket.reset();
    return false;
  }
  if (!listener_) return false;
  // Only the server may connect; anyone else is turned away and the wait
  // goes on.
  const auto deadline = Clock::now() + DataWait;
  for (;;) {
    // The time left is worked out anew for each caller, so callers turned away do not lengthen the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left <= left.zero()) break;
    std::unique_ptr<TIOSocket> caller = listener_->WaitConnection(left);
    if (!caller) break;
    if (caller->PeerIP == Client->PeerIP) {
      DataSocket = std::move(caller);
      break;
    }
    Refuse(*caller);
  }
  // One listener serves one data connection, so it goes whether or not the server came.
  DropListener();
  return DataSocket != nullptr ||
         Fail("No data connection from the server within " +
              WaitText(DataWait));
}

void TFTPClient::CloseDataSession() { DataSocket.reset(); }

int32_t TFTPClient::SendDataCommand(bool Passive, const std::string& Command) {
  // With an offset of 0 no REST is sent.
  int64_t no_restart = 0;
  return SendRestartedCommand(Passive, Command, no_restart);
}

// `RestartAt` goes both ways: the caller gives the offset it wants, and finds 0 there afterwards
// if the server refused REST and will send the file from its start. The result is the reply to
// `Command`, or -1 when a step around it failed.
int32_t TFTPClient::SendRestartedCommand(bool Passive,
                                         const std::string& Command,
                                         int64_t& RestartAt) {
  // SetPassive can fail with the listener already open, when the server refuses PORT, so it is
  // dropped here.
  if (!SetPassive(Passive)) {
    DropListener();
    return -1;
  }
  if (Passive && !OpenDataSession()) return -1;
  // REST goes right before the command it restarts, as RFC 959 asks.
  if (RestartAt > 0 && SendCommand("REST " + StrI2S(RestartAt), "") != 350)
    RestartAt = 0;
  if (Passive) return Replied(SendCommand(Command, ""));
  const int32_t code = Replied(SendCommand(Command, ""));
  // Without a preliminary reply the server opens no data connection, so
  // there is nothing to wait for.
  if (code < 100 || code > 199) {
    DropListener();
    return code;
  }
  // Active mode only: the listener has been ready since SetPassive, and the server connects to it
  // now.
  if (!OpenDataSession()) return -1;
  return code;
}

bool TFTPClient::GetDirectoryList(bool Passive, bool ChangeDir,
                                  const std::string& Dir) {
  if (ChangeDir && !ChangeDirectory(Dir)) return false;
  const int32_t code = SendDataCommand(Passive, "NLST");
  bool result = false;
  if (Preliminary(code) && DataSocket) {
    ResponseData.Clear();
    std::string line;
    // The wait applies to each line anew, so a long listing may take longer than DataWait in all.
    while (DataSocket->DataWaiting(DataWait)) {
      if (DataSocket->ReadLine(line) == -1) break;
      ResponseData.Add(line);
      if (!DataSocket->Connected) break;
    }
    // The connection is closed before the closing reply is read; without the 226 the lines
    // gathered do not count as a good listing.
    CloseDataSession();
    result = GetResponse() == 226 || Fail(LastReply());
  } else if (code == 550 || code == 450) {
    // These codes are taken to mean that there is nothing to list: the result is an empty list and
    // success.
    ResponseData.Clear();
    result = true;
  } else {
    Refused(code);
  }
  CloseDataSession();
  return result;
}

// An empty result means that the data connection is open and the caller must go on to
// FinishTransfer; a value is the final status, with the data connection already closed.
std::optional<uint8_t> TFTPClient::StartTransfer(bool Passive,
                                                 const std::string& Command,
                                                 int64_t& RestartAt) {
  const int32_t code = SendRestartedCommand(Passive, Command, RestartAt);
  if (Preliminary(code) && DataSocket) return std::nullopt;
  CloseDataSession();
  Refused(code);
  // 550 is kept apart, so that callers can tell an unavailable file from other refusals.
  return code == 550 ? kFtpUnavailable : kFtpRefused;
}

bool TFTPClient::FinishTransfer() {
  // Must come before the wait: for an upload this close is what tells the server that the file has
  // ended.
  CloseDataSession();
  return GetResponse() == 226 || Fail(LastReply());
}

// After the last write, bytes may still wait in the socket. Progress is reported as they drain:
// with 100000 written and 30000 unsent, OnData gets 70000. Without OnData there is nobody to tell,
// so there is no wait.
void TFTPClient::ReportUntilTaken(int64_t written) {
  if (!OnData) return;
  constexpr std::chrono::milliseconds kPause(50);
  auto deadline = Clock::now() + DataWait;
  for (int32_t left = DataSocket->UnsentBytes();
       left > 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(kPause);
    const int32_t now_left = DataSocket->UnsentBytes();
    // Any progress starts the wait afresh, so only a stall of DataWait ends the loop early.
    if (now_left < left) deadline = Clock::now() + DataWait;
    left = now_left;
    OnData(written - left);
  }
}

bool TFTPClient::Settle(const std::string& From, const std::string& To) {
  if (FileRenameNoReplace(From, To)) return true;
  // Saved at once, since building the message may change errno.
  const int error = errno;
  return Fail("Cannot rename " + From + " to " + To + ": " +
              IoErrorText(error));
}

// Copies the data connection into `file`, then syncs and closes it. `start` only shifts the
// progress figures of a resumed file. True means that what arrived is on disk, not that the file
// is complete: the loop ends alike on a close and on an error, and callers judge completeness by
// the 226.
bool TFTPClient::ReceiveInto(IoFile& file, int64_t start) {
  bool written = true;
  std::vector<char> block(kBlockSize);
  TransferBytes = 0;
  for (;;) {
    const int32_t got =
        DataSocket->ReadBuf(block.data(), static_cast<int32_t>(block.size()));
    if (got <= 0) break;
    // After a failed write the loop goes on reading without storing, so the server can finish
    // sending and give its closing reply.
    if (written && !file.Write(block.data(), static_cast<size_t>(got)))
      written = false;
    TransferBytes += got;
    if (OnData) OnData(start + TransferBytes);
  }
  // The server's copy is deleted once we have it: it must be on disk.
  if (written && !file.Sync()) written = false;
  if (file.Close() && written) return true;
  return Fail("Cannot write " + file.Name() + ": " +
              IoErrorText(file.SysError()));
}

uint8_t TFTPClient::GetFile(bool Passive, const std::string& FileName) {
  // Checked before the server is asked for anything; Settle guards the name once more, as its
  // rename does not replace a file that has appeared meanwhile.
  if (FileExist(FileName)) {
    Fail(FileName + " exists already");
    return kFtpNotConfirmed;
  }
  // The remote name is the local file's own, a backslash in it included.
  const std::string remote = FileName.substr(FileName.rfind('/') + 1);
  int64_t no_restart = 0;
  if (const auto refused = StartTransfer(Passive, "RETR " + remote, no_restart))
    return *refused;
  IoFile temp;
  const bool created = FileCreateTemp(FileName, temp);
  if (!created) {
    Fail("Cannot create a file in " + JustPath(FileName) + ": " +
         IoErrorText(temp.SysError()));
  }
  const bool complete = created && ReceiveInto(temp, 0);
  // Runs even when no local file could be created: the server has accepted RETR, and its closing
  // reply must be read or it would be taken for the answer to the next command.
  const bool confirmed = FinishTransfer();
  if (complete && confirmed && Settle(temp.Name(), FileName)) {
    ForgetExitFile(temp.Name());
    return kFtpTransferred;
  }
  if (created) FileDropTemp(temp.Name());
  return kFtpNotConfirmed;
}

uint8_t TFTPClient::SendFile(bool Passive, const std::string& FileName,
                             const std::string& SendAs) {
  // Opened before the STOR, and only for reading: a file that cannot be
  // read must not leave an empty copy on the server at every poll, and one
  // the mailer may read but not change must still go up.
  IoFile source(FileName);
  if (!IoReset(source, 1, kOpenReadOnly)) {
    Fail(FileName + ": " + IoErrorText(source.SysError()));
    return kFtpNotConfirmed;
  }
  int64_t no_restart = 0;
  if (const auto refused =
          StartTransfer(Passive, "STOR " + JustFile(SendAs), no_restart))
    return *refused;
  bool whole = false;
  std::vector<char> block(kBlockSize);
  TransferBytes = 0;
  for (;;) {
    const int64_t got = source.Read(block.data(), block.size());
    if (got <= 0) {
      // 0 is the end of the file and makes the upload whole; a negative result is a read error.
      whole = got == 0 || Fail("Cannot read " + FileName + ": " +
                               IoErrorText(source.SysError()));
      break;
    }
    int64_t sent = 0;
    // One call may take only part of the block, so the rest is offered again.
    while (sent < got) {
      const int32_t n = DataSocket->WriteBuf(block.data() + sent,
                                             static_cast<int32_t>(got - sent));
      if (n <= 0) break;
      sent += n;
    }
    if (sent < got) {
      Fail("The data connection broke off");
      break;
    }
    TransferBytes += got;
    // Bytes still queued in the socket are left out, so the progress shown is not ahead of the
    // connection.
    if (OnData) OnData(TransferBytes - DataSocket->UnsentBytes());
  }
  source.Close();
  if (whole) ReportUntilTaken(TransferBytes);
  const bool confirmed = FinishTransfer();
  return whole && confirmed ? kFtpTransferred : kFtpNotConfirmed;
}

int64_t TFTPClient::RemoteSize(const std::string& Name) {
  // A good reply looks like "213 4096" and gives 4096. Anything but digits in second place counts
  // as an unknown size, -1.
  if (SendCommand("SIZE " + Name, "") != 213) return -1;
  const std::string size = StrWordGet(2, ResponseStr, ' ');
  if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return StrS2I(size);
}

uint8_t TFTPClient::ResumeFile(bool Passive, const std::string& Remote,
                               const std::string& Partial, int64_t Size,
                               const std::string& FileName) {
  if (FileExist(FileName)) {
    Fail(FileName + " exists already");
    return kFtpNotConfirmed;
  }
  const std::optional<DirEntry> had = FileFind(Partial);
  // A partial longer than the file is none of it.
  int64_t offset = had && had->Size <= Size ? had->Size : 0;
  if (const auto refused = StartTransfer(Passive, "RETR " + Remote, offset))
    return *refused;
  IoFile part(Partial);
  int fd = -1;
  bool written = FileOpenOnce(Partial, O_RDWR | O_CREAT, fd) == 0;
  if (written) {
    part.Attach(fd);
    // Without REST the server sends the whole file again.
    written = ftruncate(fd, offset) == 0 && part.SeekBytes(offset);
  }
  if (!written) Fail("Cannot write " + Partial + ": " + IoErrorText(errno));
  written = written && ReceiveInto(part, offset);
  const bool confirmed = FinishTransfer();
  // Looked up again after ReceiveInto has closed the file, so the length is that of all parts
  // together, the earlier bytes included.
  const std::optional<DirEntry> got = FileFind(Partial);
  const int64_t length = got ? got->Size : -1;
  if (written && confirmed && length != Size) {
    Fail("Received " + StrI2S(length) + " of " + StrI2S(Size) + " bytes");
  } else if (written && confirmed && Settle(Partial, FileName)) {
    return kFtpTransferred;
  }
  // A file that has grown past the expected size cannot be continued. A shorter one is kept, and
  // the next call resumes from its length.
  if (length > Size) FileErase(Partial);
  return kFtpNotConfirmed;
}

}  // namespace wavecall
