#ifndef WAVECALL_FTP_FTP_CLIENT_H_
#define WAVECALL_FTP_FTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "ftp/tcp_client.h"

namespace wavecall {

class IoFile;
class TIOSocket;

// Results of GetFile and SendFile.
inline constexpr uint8_t kFtpTransferred =
    0;  // sent or received, 226 confirmed
inline constexpr uint8_t kFtpNotConfirmed = 1;  // local file problem or no 226
inline constexpr uint8_t kFtpRefused = 2;      // refused, or no data connection
inline constexpr uint8_t kFtpUnavailable = 3;  // the server answered 550

// An FTP client (RFC 959): log-in, listing, download, upload and delete,
// in image type and stream mode, with one data connection per transfer,
// passive or active.
//
// Data connections only ever go to, or are accepted from, the host of the
// control connection: a server cannot point them anywhere else.
class TFTPClient : public TTCPClient {
 public:
  explicit TFTPClient(const std::string& NetInterface);
  ~TFTPClient() override;

  // Connects to Host ("name" or "name:port", port 21 by default) and reads
  // the greeting. Returns true iff the connection was made.
  bool OpenConnection(const std::string& Host);
  // USER (331 expected), PASS (230 expected), then TYPE I and MODE S. The
  // password is traced as "PASS <not shown>".
  bool Authenticate(const std::string& User, const std::string& Password);
  // True iff CWD Dir is answered 250.
  bool ChangeDirectory(const std::string& Dir);
  // Prepares the next data connection: PASV (227 expected) or PORT with a
  // listener on a random port (200 expected).
  bool SetPassive(bool Passive);
  // Opens DataSocket: connects (passive) or accepts within DataWait
  // (active).
  bool OpenDataSession();
  void CloseDataSession();
  // Sends Command around a fresh data connection; returns its reply code,
  // or -1 when no data connection could be set up.
  int32_t SendDataCommand(bool Passive, const std::string& Command);
  // NLST of the current (or, with ChangeDir, of Dir) directory into
  // ResponseData. An empty directory (550, or 450 without a transfer) is
  // an empty listing. Returns true iff the listing is complete.
  bool GetDirectoryList(bool Passive, bool ChangeDir, const std::string& Dir);
  // Downloads the remote file of FileName's name (its part after the last
  // "/") to FileName. The data goes to a temporary file that takes the final
  // name only after the server confirmed the transfer; an existing FileName is
  // never touched.
  uint8_t GetFile(bool Passive, const std::string& FileName);
  // Uploads the local file FileName as the file part of SendAs.
  uint8_t SendFile(bool Passive, const std::string& FileName,
                   const std::string& SendAs);
  // The size of the remote file Name (SIZE, 213 expected); -1 when the
  // server does not tell.
  int64_t RemoteSize(const std::string& Name);
  // Downloads the remote file Remote, which is Size bytes long, into the
  // partial file Partial: from where Partial ends when it holds part of the
  // file and the server takes REST there, else from the start. Once the
  // server confirmed the transfer and Partial holds Size bytes, it takes the
  // name FileName (never replacing a file there). A transfer cut short
  // leaves Partial for a later call to go on with; one that makes Partial
  // longer than Size removes it.
  uint8_t ResumeFile(bool Passive, const std::string& Remote,
                     const std::string& Partial, int64_t Size,
                     const std::string& FileName);

  uint16_t DataPort = 0;
  // The address of the last PASV reply; data connections go to the control
  // connection's peer whatever it says.
  std::string DataIP;
  std::unique_ptr<TIOSocket> DataSocket;
  bool IsPassive = false;
  uint16_t PortMin = 49152;
  uint16_t PortMax = 65535;
  // How long the server may take to make an active data connection, and
  // each piece of a listing to arrive; a setting for tests.
  std::chrono::milliseconds DataWait{10000};
  // Why the last operation that failed did, for a sysop: the server's
  // reply line (LastReply), or what went wrong on this side.
  std::string Failure;
  // Told the bytes of the file there are so far after each block that
  // GetFile or ResumeFile receives (a resumed file's earlier part
  // included), and as the server takes what SendFile writes; an upload then
  // ends only once the server has taken it all.
  std::function<void(int64_t bytes)> OnData;
  // The bytes the last GetFile or ResumeFile received or SendFile wrote.
  int64_t TransferBytes = 0;

 private:
  uint16_t RandomPort();
  // SendDataCommand, with REST RestartAt sent right before Command when
  // RestartAt is above 0; RestartAt becomes 0 when the server refuses it.
  int32_t SendRestartedCommand(bool Passive, const std::string& Command,
                               int64_t& RestartAt);
  // Sends the RETR or STOR Command (restarted as above); the transfer
  // result of a refusal, or nothing when DataSocket is open for the
  // transfer.
  std::optional<uint8_t> StartTransfer(bool Passive, const std::string& Command,
                                       int64_t& RestartAt);
  // Appends what the data connection brings to `file` until the server
  // closes it, telling OnData of the file's length from `start` on; false,
  // with Failure telling why, when a write failed.
  bool ReceiveInto(IoFile& file, int64_t start);
  // Renames the received file From to To, never replacing a file there;
  // false, with Failure telling why, when it could not.
  bool Settle(const std::string& From, const std::string& To);
  // Closes the data connection; returns true iff the server confirmed the
  // transfer (226).
  bool FinishTransfer();
  // Tells OnData how much of the `written` bytes of an upload the server
  // has taken, until it has them all or takes nothing for DataWait.
  void ReportUntilTaken(int64_t written);
  // Sets Failure to `why`; returns false.
  bool Fail(const std::string& why);
  // Returns `code`; when it is no reply at all (-1), Failure says why.
  int32_t Replied(int32_t code);
  // Failure tells of the refused reply `code`, unless there was none (-1)
  // and Failure already says why.
  void Refused(int32_t code);
  // Closes the active-mode listener, if there is one.
  void DropListener();
  // The active-mode listener between SetPassive(false) and OpenDataSession.
  std::unique_ptr<TIOSocket> listener_;
  std::minstd_rand random_;
};

}  // namespace wavecall

#endif  // WAVECALL_FTP_FTP_CLIENT_H_
