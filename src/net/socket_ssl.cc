#include "net/socket_ssl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "net/crypt_loader.h"
#include "net/fd_util.h"
#include "support/file.h"
#include "support/md5.h"
#include "support/str.h"

#if WAVECALL_TLS
#include "net/tls_functions.h"  // last: its macros name library functions
#endif

namespace wavecall {

namespace {

constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_"
    "SHA256";

using fd_util::Clock;

#if WAVECALL_TLS
// Makes the TLS data calls of all sockets mutually exclusive.
std::mutex& TlsLock() {
  static std::mutex lock;
  return lock;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Writes the pins through a temporary file and a rename, so a reader never
// sees half a file. Returns 0, or the errno value of the failure; a pin file
// the sysop made read-only is not replaced.
int WritePins(const std::string& path, const std::vector<TlsPin>& pins) {
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)
    return errno;
  std::string text;
  for (const TlsPin& pin : pins) text += pin.key + ' ' + pin.fingerprint + '\n';
  return FileReplace(path, text, /*durable=*/true) ? 0 : errno;
}

// Sets the pin of `key` among `pins` (the file as read) to `fingerprint`
// and writes the file; returns 0, or the errno value of the failure.
int StorePin(const std::string& path, std::vector<TlsPin> pins,
             const std::string& key, const std::string& fingerprint) {
  bool found = false;
  for (TlsPin& pin : pins) {
    if (pin.key != key) continue;
    if (found) {
      pin.key.clear();  // a duplicate line: dropped below
      continue;
    }
    pin.fingerprint = fingerprint;
    found = true;
  }
  std::erase_if(pins, [](const TlsPin& p) { return p.key.empty(); });
  if (!found) pins.push_back({key, fingerprint, 0});
  return WritePins(path, pins);
}

// Maps the outcome of a TLS call onto the status codes of the reports.
int32_t TlsStatus(ssl_st* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      return kCryptErrorComplete;
    case SSL_ERROR_SYSCALL:
      return kCryptErrorRead;
    case SSL_ERROR_SSL:
      return kCryptErrorBadData;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return kCryptErrorTimeout;
    default:
      return -100 - SSL_get_error(ssl, result);
  }
}

// Waits until the descriptor can go on with what the TLS call asked for;
// false when `deadline` passed first, the wait failed or the run was
// interrupted.
bool WaitForTls(int fd, int error, Clock::time_point deadline) {
  pollfd p{fd,
           static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
           0};
  for (;;) {
    const int left = fd_util::MillisLeft(deadline, std::chrono::seconds(1));
    if (left <= 0) return false;
    const int ready = fd_util::PollOne(p, left);
    if (ready != 0) return ready > 0;
  }
}

// Sends what the session's write buffer holds: 0 when it is all out,
// kCryptErrorTimeout when `stall` passed without a byte going out (a slow
// link that still takes data is not cut off), kCryptErrorRead when the
// descriptor failed.
int32_t FlushTls(ssl_st* ssl, int fd, Clock::duration stall) {
  BIO* out = SSL_get_wbio(ssl);
  std::size_t pending = BIO_wpending(out);
  auto deadline = Clock::now() + stall;
  for (;;) {
    if (BIO_flush(out) > 0) return 0;
    if (!BIO_should_retry(out)) return kCryptErrorRead;
    const std::size_t left = BIO_wpending(out);
    if (left < pending) {
      pending = left;
      deadline = Clock::now() + stall;
    }
    if (!WaitForTls(fd, SSL_ERROR_WANT_WRITE, deadline)) {
      return Clock::now() >= deadline ? kCryptErrorTimeout : kCryptErrorRead;
    }
  }
}

// The descriptor under a TLS session, as the library's own socket BIO but
// sending with MSG_NOSIGNAL: a write to a peer that has gone fails instead
// of raising SIGPIPE, whatever the process does with that signal. It
// receives into a buffer of its own, many records at a time, and hands the
// session what it asks for from there: the library's own read-ahead moves
// what is left in its buffer to the front for every record, which costs
// more than a copy the larger the buffer is.
struct SocketBioState {
  explicit SocketBioState(int fd) : fd(fd) {}
  int fd;
  std::vector<char> in;    // received, allocated at the first read
  std::size_t in_pos = 0;  // what the session has taken of it
  std::size_t in_end = 0;
};

// What one receive may take from the descriptor: many records of a bulk
// transfer.
constexpr std::size_t kReceiveSize = 256 * 1024;

SocketBioState& BioState(BIO* bio) {
  return *static_cast<SocketBioState*>(BIO_get_data(bio));
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

int SocketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent =
      ::send(BioState(bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = BioState(bio);
  if (state.in_pos == state.in_end) {
    state.in.resize(kReceiveSize);
    const ssize_t got = ::recv(state.fd, state.in.data(), state.in.size(), 0);
    if (got <= 0) {
      if (got < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
      return static_cast<int>(got);
    }
    state.in_pos = 0;
    state.in_end = static_cast<std::size_t>(got);
  }
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(size, 0)),
                                 state.in_end - state.in_pos);
  std::memcpy(data, state.in.data() + state.in_pos, n);
  state.in_pos += n;
  return static_cast<int>(n);
}

long SocketBioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // nothing is held back on the way out
      return 1;
    case BIO_CTRL_PENDING: {
      const SocketBioState& state = BioState(bio);
      return static_cast<long>(state.in_end - state.in_pos);
    }
    default:
      return 0;
  }
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "wavecall socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new SocketBioState(fd));
  BIO_set_init(bio, 1);
  return bio;
}

// Frames of a BinkP session are written whole by one WriteBuf, and the
// records of one write leave together in one send.
constexpr long kWriteBufferSize = 65536;
constexpr int kMaxRecord = 16384;  // the most plaintext one record holds

// True when the session holds received bytes not yet decrypted or taken,
// in its own buffer or in its socket BIO's.
bool TlsPending(ssl_st* ssl) {
  return SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0;
}

// The system's trust store, looked up by subject in its certificate
// directory, so that only the issuers a chain needs are read; a CA file is
// read whole only when one is named (SSL_CERT_FILE, or the test seam).
void LoadTrustStore(SSL_CTX* ctx, const std::string& ca_file) {
  const char* file = getenv(X509_get_default_cert_file_env());
  if (!ca_file.empty()) file = ca_file.c_str();
  if (file != nullptr && *file != '\0') SSL_CTX_load_verify_file(ctx, file);
  if (!ca_file.empty()) return;
  const char* dir = getenv(X509_get_default_cert_dir_env());
  SSL_CTX_load_verify_dir(
      ctx, dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir());
}

std::string Sha256Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return Digest2String(
      std::string_view(reinterpret_cast<const char*>(md), len));
}

constexpr std::chrono::seconds kHandshakeTime{30};
#endif

}  // namespace

std::vector<TlsPin> ReadPins(const std::string& PinFile) {
  std::vector<TlsPin> pins;
  const std::optional<std::string> text = FileReadAll(PinFile);
  if (!text) return pins;
  std::istringstream in(*text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    TlsPin pin;
    pin.line = number;
    if (words >> pin.key >> pin.fingerprint) pins.push_back(pin);
  }
  return pins;
}

int PinLine(const std::string& PinFile, const std::string& Key) {
  if (PinFile.empty()) return 0;
  for (const TlsPin& pin : ReadPins(PinFile)) {
    if (pin.key == Key) return pin.line;
  }
  return 0;
}

std::string CryptLibError(int32_t Status) {
  switch (Status) {
    case kCryptErrorComplete:
      return "Completed transfer";
    case kCryptErrorTimeout:
      return "Timeout";
    case kCryptErrorBadData:
      return "Bad data";
    case kCryptErrorRead:
      return "Read error";
    default:
      return "Not defined (" + std::to_string(Status) + ")";
  }
}

TSocketSSL::TSocketSSL(int32_t InSize, int32_t OutSize, int32_t ClientIn,
                       int32_t ClientOut)
    : TSocket(InSize, OutSize, ClientIn, ClientOut) {}

TSocketSSL::~TSocketSSL() {
  if (DisconnectOnFree) TSocketSSL::Disconnect();
  DestroySession();
}

std::string TSocketSSL::PinKey() const {
  std::string host = HostName.empty() ? "unknown" : StrLower(HostName);
  if (host.find(':') != std::string::npos && host.front() != '[')
    host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

bool TSocketSSL::Connect(const std::string& Host, uint16_t Port,
                         std::chrono::milliseconds Timeout,
                         const TSocketAbortFunction& AbortFunc) {
  return TSocket::Connect(Host, Port, Timeout, AbortFunc);
}

std::unique_ptr<TSocketBase> TSocketSSL::CreateClient() {
  return std::make_unique<TSocketSSL>(ClientInSize, ClientOutSize, -1, -1);
}

int32_t TSocketSSL::WriteStr(const std::string& Text) {
  if (Text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return WriteBuf(Text.data(), static_cast<int32_t>(Text.size()));
}

void TSocketSSL::DestroySession() {
#if WAVECALL_TLS
  if (Session != nullptr) SSL_free(Session);
  if (context_ != nullptr) SSL_CTX_free(context_);
#endif
  Session = nullptr;
  context_ = nullptr;
  SSLActive = false;
}

void TSocketSSL::Disconnect() {
#if WAVECALL_TLS
  if (IsCryptLoaded && Session != nullptr && SSLActive && !session_broken_ &&
      Handle != -1) {
    std::lock_guard<std::mutex> lock(TlsLock());
    SSL_shutdown(Session);  // our close_notify; the answer is not awaited
    FlushTls(Session, Handle, std::chrono::seconds(1));
    ERR_clear_error();
  }
#endif
  TSocket::Disconnect();
}

bool TSocketSSL::SetupFailed(int32_t status, const std::string& step) {
  Log(Owner, 3, '!',
      "Error " + std::to_string(status) + " (" + CryptLibError(status) + ")");
  Disconnect();
  DestroySession();
  Log(Owner, 3, '!', step);
  Connected = false;
  return false;
}

#if WAVECALL_TLS

bool TSocketSSL::TlsInputReady() {
  // Bytes the session holds may be whole records or only part of one: only
  // decrypting tells, and part of a record must not count as data, or a
  // peer that stalls in the middle of a record is waited for forever.
  return SSLActive && Session != nullptr && Handle != -1 &&
         InBufPos >= InBufEnd && TlsPending(Session) &&
         FillInBuf() != 0;  // data, or a failure that the next ReadBuf returns
}

bool TSocketSSL::DataWaiting(std::chrono::milliseconds Timeout) {
  return TlsInputReady() || TSocket::DataWaiting(Timeout);
}

int32_t TSocketSSL::WaitForIO(std::chrono::milliseconds Timeout,
                              bool WantWrite) {
  if (TlsInputReady()) {
    return TSocket::WaitForIO(std::chrono::milliseconds(0), WantWrite) |
           kReadable;
  }
  return TSocket::WaitForIO(Timeout, WantWrite);
}

bool TSocketSSL::OutputPending() const {
  return SSLActive && Session != nullptr &&
         BIO_wpending(SSL_get_wbio(Session)) > 0;
}

int32_t TSocketSSL::WriteSome(const void* Buffer, int32_t Count) {
  if (!SSLActive) return TSocket::WriteSome(Buffer, Count);
  if (Handle == -1) {
    Connected = false;
    return -1;
  }
  std::lock_guard<std::mutex> lock(TlsLock());
  BIO* out = SSL_get_wbio(Session);
  // Three records and their overhead fit the write buffer, which is empty
  // here, so the write never meets a full socket halfway.
  constexpr int32_t kMostTaken = 3 * kMaxRecord;
  int32_t taken = 0;
  if (BIO_wpending(out) == 0 && Count > 0) {
    ERR_clear_error();
    taken = SSL_write(Session, Buffer, std::min(Count, kMostTaken));
    if (taken <= 0) {
      const int error = SSL_get_error(Session, taken);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
        return WriteFailed(TlsStatus(Session, taken));
      taken = 0;  // the same bytes are offered again
    }
  }
  if (BIO_flush(out) <= 0 && !BIO_should_retry(out))
    return WriteFailed(kCryptErrorRead);
  return taken;
}

int32_t TSocketSSL::WriteFailed(int32_t status) {
  if (status != kCryptErrorTimeout) session_broken_ = true;
  Connected = false;
  Log(Owner, 3, '!',
      "Write error (" + CryptLibError(status) + " " + GetCryptError(Session) +
          ")");
  return -1;
}

bool TSocketSSL::CreateClientSession() {
  Connected = false;
  if (!LoadCryptLib()) return false;
  ERR_clear_error();
  session_broken_ = false;
  host_checked_ = false;

  if (SSLType != kSSLTypeClient)
    return SetupFailed(kCryptErrorBadData, "Unable to create session");
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ != nullptr) Session = SSL_new(context_);
  if (Session == nullptr)
    return SetupFailed(kCryptErrorBadData, "Unable to create session");

  // TLS 1.2 is the lowest version accepted.
  if (SSL_set_min_proto_version(Session, TLS1_2_VERSION) != 1)
    return SetupFailed(kCryptErrorBadData, "Unable to set SSL version");
  // AES-128-GCM first: as safe for mail sessions and a good deal faster on
  // bulk transfers than the library's AES-256 default.
  SSL_set_ciphersuites(Session, kTls13Suites);

  BIO* socket_bio = NewSocketBio(Handle);
  BIO* buffer_bio = BIO_new(BIO_f_buffer());
  if (socket_bio == nullptr || buffer_bio == nullptr ||
      BIO_set_write_buffer_size(buffer_bio, kWriteBufferSize) != 1 ||
      BIO_up_ref(socket_bio) != 1) {
    BIO_free(socket_bio);
    BIO_free(buffer_bio);
    return SetupFailed(kCryptErrorBadData, "Error setting socket");
  }
  // Reads take what the descriptor holds, many records at once (the socket
  // BIO keeps them); writes collect in the buffer until each WriteBuf
  // flushes them. The session owns both chains.
  SSL_set_bio(Session, socket_bio, BIO_push(buffer_bio, socket_bio));
  // WriteSome offers bytes not taken again from wherever they lie then.
  SSL_set_mode(Session, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // The certificate is judged after the handshake (CheckCertificate), so the
  // handshake itself does not stop at an unverified one; the chain and the
  // host name are still verified and the outcome kept.
  SSL_set_verify(Session, SSL_VERIFY_NONE, nullptr);
  LoadTrustStore(context_, CAFile);
  // The chain only counts as verified together with the host name (or
  // address) check; without one the certificate is merely pinned.
  const std::string host = fd_util::StripBrackets(HostName);
  if (IsIPLiteral(host)) {
    host_checked_ = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Session),
                                                  host.c_str()) == 1;
  } else if (host.find(':') == std::string::npos) {
    // SNI for names only, never for an address.
    SSL_set_tlsext_host_name(Session, host.c_str());
    host_checked_ = SSL_set1_host(Session, host.c_str()) == 1;
  }

  // Reads return at once with what has been decrypted.
  if (SetBlocking(/*Block=*/false) < 0)
    return SetupFailed(kCryptErrorBadData, "Error setting read timeout");

  const auto deadline = Clock::now() + kHandshakeTime;
  for (;;) {
    const int result = SSL_connect(Session);
    if (result == 1) break;
    const int error = SSL_get_error(Session, result);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
        WaitForTls(Handle, error, deadline))
      continue;
    int32_t status = TlsStatus(Session, result);
    if (status == kCryptErrorRead || status == kCryptErrorBadData)
      session_broken_ = true;
    const std::string detail = GetCryptError(Session);
    if (!detail.empty()) Log(Owner, 3, '!', detail);
    return SetupFailed(status, "Error activating session");
  }

  if (!CheckCertificate()) {
    Disconnect();
    DestroySession();
    Connected = false;
    return false;
  }

  // The handshake has completed here: no settling pause is needed.
  SSLActive = true;
  Connected = true;
  return true;
}

bool TSocketSSL::CheckCertificate() {
  const std::string key = PinKey();
  X509* cert = SSL_get1_peer_certificate(Session);
  if (cert == nullptr) {
    Log(Owner, 1, '!', "TLS server " + key + " presented no certificate");
    return false;
  }
  const std::string fingerprint = Sha256Fingerprint(cert);
  X509_free(cert);
  if (fingerprint.empty()) {
    Log(Owner, 1, '!', "Cannot read the TLS certificate of " + key);
    return false;
  }

  const bool verified =
      host_checked_ && SSL_get_verify_result(Session) == X509_V_OK;
  std::vector<TlsPin> pins;
  if (!PinFile.empty()) pins = ReadPins(PinFile);
  std::string pinned;
  for (const TlsPin& pin : pins)
    if (pin.key == key) pinned = pin.fingerprint;

  if (verified) {
    Log(Owner, 3, '+', "TLS certificate of " + key + " verified");
    // The trust store vouches for it: a pin that cannot be kept up to date
    // is only worth a word.
    if (!PinFile.empty() && pinned != fingerprint) {
      if (const int error =
              StorePin(PinFile, std::move(pins), key, fingerprint))
        Log(Owner, 1, '!',
            "Cannot write " + PinFile + ": " + IoErrorText(error));
    }
    return true;
  }
  if (PinFile.empty()) {
    Log(Owner, 1, '!',
        "TLS certificate of " + key + " not verified and nothing to pin it in");
    return false;
  }
  if (pinned.empty()) {
    // Trust on first use holds only with the pin kept: otherwise every
    // certificate would be new, and taken, every time.
    if (const int error =
            StorePin(PinFile, std::move(pins), key, fingerprint)) {
      Log(Owner, 1, '!',
          "TLS certificate of " + key + " refused: cannot pin it in " +
              PinFile + ": " + IoErrorText(error));
      return false;
    }
    Log(Owner, 1, '+', "TLS certificate of " + key + " pinned: " + fingerprint);
    return true;
  }
  if (pinned == fingerprint) return true;
  // Two lines: a status line holds at most 255 characters.
  Log(Owner, 1, '!',
      "TLS certificate of " + key + " does not match its pin: pinned " +
          pinned + ", presented " + fingerprint);
  Log(Owner, 1, '!',
      "To accept the new certificate, remove the line of " + key + " from " +
          PinFile);
  return false;
}

int32_t TSocketSSL::FillInBuf() {
  InBufPos = 0;
  InBufEnd = 0;
  const int32_t got = Decrypt(InBuf.data(), InBufSize);
  if (got > 0) InBufEnd = got;
  return got;
}

int32_t TSocketSSL::Decrypt(uint8_t* Into, int32_t Size) {
  int result;
  int32_t status;
  {
    std::lock_guard<std::mutex> lock(TlsLock());
    ERR_clear_error();
    result = SSL_read(Session, Into, Size);
    status = result > 0 ? 0 : TlsStatus(Session, result);
    // One call gives one record: take the further whole records that have
    // arrived while they fit.
    while (status == 0 && Size - result >= kMaxRecord && TlsPending(Session)) {
      const int more = SSL_read(Session, Into + result, Size - result);
      if (more <= 0) {
        ERR_clear_error();  // the next call meets the condition again
        break;
      }
      result += more;
    }
    // A reply the session made while reading (a key update) goes out as
    // far as it can now; the rest goes with the next write, as a read must
    // not wait for a peer that is itself busy writing.
    if (BIO_wpending(SSL_get_wbio(Session)) > 0) {
      BIO_flush(SSL_get_wbio(Session));
      ERR_clear_error();
    }
  }
  if (status == kCryptErrorTimeout) return 0;  // nothing decrypted yet
  if (status == 0) return result;
  if (status == kCryptErrorComplete || status == kCryptErrorRead ||
      status == kCryptErrorBadData) {
    if (status != kCryptErrorComplete) session_broken_ = true;
    if (Connected)
      Log(Owner, 1, '!',
          "Connection dropped (" + CryptLibError(status) + " " +
              GetCryptError(Session) + ")");
    Connected = false;
  } else {
    Log(Owner, 3, '!',
        "Read error 0-" + CryptLibError(status) + " " + GetCryptError(Session));
  }
  return -1;
}

int32_t TSocketSSL::ReadBuf(void* Buffer, int32_t Count) {
  if (!SSLActive) return TSocket::ReadBuf(Buffer, Count);
  if (InBufPos >= InBufEnd) {
    if (Handle == -1) {  // disconnected: the session has no descriptor
      Connected = false;
      return -1;
    }
    // A read as large as InBuf is decrypted straight into the caller's
    // buffer.
    if (Count >= InBufSize)
      return Decrypt(static_cast<uint8_t*>(Buffer), Count);
    const int32_t filled = FillInBuf();
    if (filled <= 0) return filled;
  }
  const int32_t n = std::min(std::max(Count, 0), InBufEnd - InBufPos);
  if (n > 0) std::memcpy(Buffer, InBuf.data() + InBufPos, n);
  InBufPos += n;
  // A large read goes on with the records that have arrived behind what
  // InBuf held (decrypted there to tell that data had come).
  if (Count - n < kMaxRecord || InBufPos < InBufEnd || !TlsPending(Session))
    return n;
  const int32_t more = Decrypt(static_cast<uint8_t*>(Buffer) + n, Count - n);
  return more > 0 ? n + more : n;
}

int32_t TSocketSSL::WriteBuf(const void* Buffer, int32_t Count) {
  if (!SSLActive) return TSocket::WriteBuf(Buffer, Count);
  if (Count <= 0) return 0;
  if (Handle == -1) {
    Connected = false;
    return -1;
  }
  std::lock_guard<std::mutex> lock(TlsLock());
  // One call takes the whole buffer (no partial writes are enabled); the
  // flush sends its records at once.
  const auto deadline = Clock::now() + WriteStall;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_write(Session, Buffer, Count);
    if (result > 0) {
      const int32_t flushed = FlushTls(Session, Handle, WriteStall);
      if (flushed == 0) return result;
      session_broken_ = true;
      Connected = false;
      Log(Owner, 3, '!',
          "Flush error " + CryptLibError(flushed) + " " +
              GetCryptError(Session));
      return -1;
    }
    const int error = SSL_get_error(Session, result);
    if ((error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) &&
        WaitForTls(Handle, error, deadline))
      continue;
    return WriteFailed(TlsStatus(Session, result));
  }
}

#else  // without TLS every operation is the plain one

bool TSocketSSL::DataWaiting(std::chrono::milliseconds Timeout) {
  return TSocket::DataWaiting(Timeout);
}

int32_t TSocketSSL::WaitForIO(std::chrono::milliseconds Timeout,
                              bool WantWrite) {
  return TSocket::WaitForIO(Timeout, WantWrite);
}

int32_t TSocketSSL::WriteSome(const void* Buffer, int32_t Count) {
  return TSocket::WriteSome(Buffer, Count);
}

bool TSocketSSL::OutputPending() const { return false; }

bool TSocketSSL::CreateClientSession() {
  Connected = false;
  return false;
}

bool TSocketSSL::CheckCertificate() { return false; }

int32_t TSocketSSL::ReadBuf(void* Buffer, int32_t Count) {
  return TSocket::ReadBuf(Buffer, Count);
}

int32_t TSocketSSL::WriteBuf(const void* Buffer, int32_t Count) {
  return TSocket::WriteBuf(Buffer, Count);
}

#endif

}  // namespace wavecall
