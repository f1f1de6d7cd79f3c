#ifndef WAVECALL_TESTS_FTP_SERVER_H_
#define WAVECALL_TESTS_FTP_SERVER_H_

// A real FTP server for the end-to-end tests: Debian's pyftpdlib on a free
// port of 127.0.0.1, serving one directory to one user with a password,
// stopped by its PID when the object goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "testing/process.h"

namespace wavecall::e2e {

class PyFtpServer {
 public:
  struct Options {
    // Downloads leave, and uploads are taken in, at most this many bytes a
    // second, in steady steps; 0 for no limit.
    int64_t download_limit = 0;
    int64_t upload_limit = 0;
    // Where the server logs every command it gets (pyftpdlib's debug log);
    // empty for nowhere.
    std::string log = "";
  };
  // Serves `home` (which must exist) read-write to `user` / `password`.
  PyFtpServer(const std::string& home, const std::string& user,
              const std::string& password, const Options& options);
  PyFtpServer(const std::string& home, const std::string& user,
              const std::string& password)
      : PyFtpServer(home, user, password, Options()) {}
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  // True iff the server is up and listening.
  bool ok() const { return process_ != nullptr; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the form a node record names its server in.
  std::string address() const;

 private:
  std::unique_ptr<testing::BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace wavecall::e2e

#endif  // WAVECALL_TESTS_FTP_SERVER_H_
