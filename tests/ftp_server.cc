#include "tests/ftp_server.h"

#include <chrono>

namespace wavecall::e2e {
namespace {

// pyftpdlib's own command line, with the three seconds it holds back the
// answer to a wrong password (a brake on guessing) taken off, and data
// connections held to WAVECALL_FTP_DOWN and WAVECALL_FTP_UP bytes a second
// when those are set: a twentieth of the rate every 50 ms. (pyftpdlib's
// own throttle lets bursts of twice its rate through, then stops for
// seconds.) The pauses hold up the whole server, which serves one test; a
// small receive buffer keeps an upload's bytes with its sender.
constexpr char kServer[] =
    "import os, socket, time\n"
    "from pyftpdlib import __main__, handlers\n"
    "handlers.FTPHandler.auth_failed_timeout = 0\n"
    "down = int(os.environ.get('WAVECALL_FTP_DOWN', '0')) // 20\n"
    "up = int(os.environ.get('WAVECALL_FTP_UP', '0')) // 20\n"
    "class Steady(handlers.DTPHandler):\n"
    "    def __init__(self, sock, cmd_channel):\n"
    "        if up:\n"
    "            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)\n"
    "        super().__init__(sock, cmd_channel)\n"
    "    def use_sendfile(self):\n"
    "        return not down\n"
    "    def send(self, data):\n"
    "        if not down:\n"
    "            return super().send(data)\n"
    "        time.sleep(0.05)\n"
    "        return super().send(data[:down])\n"
    "    def recv(self, size):\n"
    "        if not up:\n"
    "            return super().recv(size)\n"
    "        time.sleep(0.05)\n"
    "        return super().recv(min(size, up))\n"
    "if down or up:\n"
    "    handlers.FTPHandler.dtp_handler = Steady\n"
    "__main__.main()\n";

}  // namespace

PyFtpServer::PyFtpServer(const std::string& home, const std::string& user,
                         const std::string& password, const Options& options) {
  testing::ProcessOptions process_options;
  if (options.download_limit > 0)
    process_options.env["WAVECALL_FTP_DOWN"] =
        std::to_string(options.download_limit);
  if (options.upload_limit > 0)
    process_options.env["WAVECALL_FTP_UP"] =
        std::to_string(options.upload_limit);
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
