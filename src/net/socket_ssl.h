#ifndef WAVECALL_NET_SOCKET_SSL_H_
#define WAVECALL_NET_SOCKET_SSL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"

struct ssl_st;
struct ssl_ctx_st;

namespace wavecall {

// TLS status codes used in reports (the TLS layer's outcomes are mapped
// onto these).
constexpr int32_t kCryptErrorComplete = -24;  // the peer ended the session
constexpr int32_t kCryptErrorTimeout = -25;
constexpr int32_t kCryptErrorBadData = -32;
constexpr int32_t kCryptErrorRead = -41;

// The session type of a TLS client session.
constexpr int32_t kSSLTypeClient = 3;

// Names a TLS status code: "Completed transfer", "Timeout", "Bad data",
// "Read error", or "Not defined (N)".
std::string CryptLibError(int32_t Status);

// One line of the pin file: "host:port fingerprint".
struct TlsPin {
  std::string key;
  std::string fingerprint;
  int line = 0;  // its line number, from 1
};

// The pins of PinFile, in file order; none when it cannot be read.
std::vector<TlsPin> ReadPins(const std::string& PinFile);
// The line of PinFile that pins Key ("host:port", as TSocketSSL::PinKey
// gives it); 0 when the host has no pin there.
int PinLine(const std::string& PinFile, const std::string& Key);

// The socket of a BinkP session: a TSocket that can, once connected, run a
// TLS client session over its descriptor. Until CreateClientSession
// succeeds every operation is the plain TCP one; afterwards ReadBuf and
// WriteBuf (and so the buffered writes) go through TLS.
//
// The server's certificate is checked: one that verifies against the trust
// store and matches the host name is accepted and pinned; any other is
// trusted on first use, its SHA-256 fingerprint pinned per "host:port" in
// PinFile, and refused later when it differs from the pin. A first-use
// certificate whose pin cannot be written is refused.
class TSocketSSL : public TSocket {
 public:
  TSocketSSL(int32_t InSize, int32_t OutSize, int32_t ClientIn,
             int32_t ClientOut);
  // Ends the TLS session and the connection, then frees the session.
  ~TSocketSSL() override;

  // True also when the TLS layer holds a whole record not yet read.
  bool DataWaiting(std::chrono::milliseconds Timeout) override;
  // A whole record the TLS layer holds counts as input.
  int32_t WaitForIO(std::chrono::milliseconds Timeout, bool WantWrite) override;
  int32_t WriteBuf(const void* Buffer, int32_t Count) override;
  // Under TLS: encrypts up to three records' worth into the session's
  // write buffer, which takes them whole, and sends what of that buffer
  // goes now; nothing new is taken while the buffer still holds bytes.
  int32_t WriteSome(const void* Buffer, int32_t Count) override;
  bool OutputPending() const override;
  int32_t ReadBuf(void* Buffer, int32_t Count) override;
  int32_t WriteStr(const std::string& Text) override;
  std::unique_ptr<TSocketBase> CreateClient() override;
  // Ends the TLS session (when there is one), then the TCP connection.
  void Disconnect() override;
  // The plain TCP connect; TLS is started by CreateClientSession.
  bool Connect(const std::string& Host, uint16_t Port,
               std::chrono::milliseconds Timeout,
               const TSocketAbortFunction& AbortFunc) override;

  // Starts the TLS client session (type SSLType, TLS 1.2 at least) on the
  // connected descriptor and checks the server's certificate. Returns true
  // on success; on failure the connection is closed and Connected false.
  bool CreateClientSession();

  // "host:port" as pinned: the host lower-cased, an IPv6 literal in
  // brackets, the port as dialled.
  std::string PinKey() const;

  ssl_st* Session = nullptr;  // the TLS session; null when there is none
  int32_t SSLType = 2;        // set to kSSLTypeClient before the switch
  bool SSLActive = false;     // reads and writes go through the session
  // The pin file, DataDir + "wavecall.pin"; set by the caller before
  // CreateClientSession. Without it only verified certificates pass.
  std::string PinFile;
  // Test seam: a CA file used instead of the system's trust store.
  std::string CAFile;
  // How long a write may go without a byte going out before it fails; a
  // setting for tests, 25 s otherwise.
  std::chrono::milliseconds WriteStall{25000};

 private:
  // Checks the server certificate of the running session against the
  // trust store and the pin; false (reported) when it is refused.
  bool CheckCertificate();
  // True when the TLS layer holds input that decrypting may turn into
  // data; decrypts it into InBuf.
  bool TlsInputReady();
  // Decrypts what has arrived into InBuf: the number of bytes, 0 when no
  // whole record is there yet, -1 (reported) when the session failed.
  int32_t FillInBuf();
  // Decrypts what has arrived into Into, at most Size bytes; returns as
  // FillInBuf.
  int32_t Decrypt(uint8_t* Into, int32_t Size);
  // Marks the session failed after a write with `status`, reported; -1.
  int32_t WriteFailed(int32_t status);
  // Reports a failed set-up step, closes everything and returns false.
  bool SetupFailed(int32_t status, const std::string& step);
  void DestroySession();

  ssl_ctx_st* context_ = nullptr;
  bool session_broken_ = false;  // a fatal TLS error: no close_notify
  bool host_checked_ = false;    // verification includes the host name
};

}  // namespace wavecall

#endif  // WAVECALL_NET_SOCKET_SSL_H_
