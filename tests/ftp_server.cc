#include "tests/ftp_server.h"

#include <chrono>

namespace wavecall::e2e {
namespace {

// pyftpdlib's own command line, with the three seconds it holds back the
// answer to a wrong password (a brake on guessing) taken off, and downloads
// throttled to WAVECALL_FTP_LIMIT bytes a second when that is set.
constexpr char kServer[] =
    "import os\n"
    "from pyftpdlib import __main__, handlers\n"
    "handlers.FTPHandler.auth_failed_timeout = 0\n"
    "limit = int(os.environ.get('WAVECALL_FTP_LIMIT', '0'))\n"
    "if limit:\n"
    "    handlers.ThrottledDTPHandler.write_limit = limit\n"
    "    handlers.FTPHandler.dtp_handler = handlers.ThrottledDTPHandler\n"
    "__main__.main()\n";

}  // namespace

PyFtpServer::PyFtpServer(const std::string& home, const std::string& user,
                         const std::string& password, const Options& options) {
  testing::ProcessOptions process_options;
  if (options.download_limit > 0)
    process_options.env["WAVECALL_FTP_LIMIT"] =
        std::to_string(options.download_limit);
  // A port that was free may be taken by the time the server binds it:
  // try a few.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = testing::FreePort();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     "-c",
                                     kServer,
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-d",
                                     home,
                                     "-u",
                                     user,
                                     "-P",
                                     password,
                                     "-w"};
    if (!options.log.empty()) argv.push_back("-D");
    auto process = std::make_unique<testing::BackgroundProcess>(
        argv, process_options, options.log);
    if (testing::WaitForPort(port_, std::chrono::milliseconds(10000)) &&
        process->Running()) {
      process_ = std::move(process);
    }
  }
}

PyFtpServer::~PyFtpServer() = default;

std::string PyFtpServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace wavecall::e2e
