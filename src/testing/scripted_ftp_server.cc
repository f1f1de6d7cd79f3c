/*
 * Runs an in-memory FTP server on one background thread, which accepts a client, cuts its input
 * into lines and answers each by a test's handler or by the built-in default. A Session carries
 * what one client's commands leave for later ones: the passive listener or PORT address, the data
 * connection and the restart offset. The test's thread changes files, handlers and settings
 * meanwhile, so these are guarded by mutex_ or atomic. Waits for a client run in short slices that
 * watch stop_, which lets the destructor join the thread soon.
 */
#include "testing/scripted_ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/str.h"
#include "testing/process.h"

namespace wavecall::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long a stop request can go unnoticed in a wait.
constexpr int kSliceMs = 50;

// Waits for Fd to become ready for Events within Ms, in slices so that a
// stop request is seen. Returns true iff it became ready.
bool WaitReady(int fd, short events, int ms, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop && Clock::now() < deadline) {
    pollfd p = {fd, events, 0};
    // A hangup or error also counts as ready; the accept or recv that follows reports it. A failed
    // poll is simply tried again until the deadline.
    if (poll(&p, 1, kSliceMs) > 0) return true;
  }
  return false;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a client that
// has gone into an error return instead of a SIGPIPE that would end the test program.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Resetting the descriptor makes a second call harmless; otherwise it could close an unrelated
// descriptor that got the same number.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void ScriptedFtpServer::Session::Reply(const std::string& text) {
  Raw(text + "\r\n");
}

void ScriptedFtpServer::Session::Raw(const std::string& bytes) {
  SendAll(control_, bytes);
}

bool ScriptedFtpServer::Session::OpenData() {
  CloseData();
  // A passive listener serves one transfer: it is closed after the wait whether or not a client
  // came, so the next passive transfer needs a new PASV.
  if (pasv_listener_ >= 0) {
    const bool ready = WaitReady(pasv_listener_, POLLIN, 10000, server_.stop_);
    if (ready) data_ = accept4(pasv_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    CloseFd(pasv_listener_);
    return data_ >= 0;
  }
  const size_t colon = port_address_.find(':');
  if (colon == std::string::npos) return false;
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port =
      htons(static_cast<uint16_t>(std::stoi(port_address_.substr(colon + 1))));
  inet_pton(AF_INET, port_address_.substr(0, colon).c_str(), &peer.sin_addr);
  // The source port stays 0, so the system picks a free one; only the address is fixed by the
  // test.
  sockaddr_in source = {};
  source.sin_family = AF_INET;
  {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    inet_pton(AF_INET, server_.active_source_.c_str(), &source.sin_addr);
  }
  data_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(data_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
      connect(data_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    CloseFd(data_);
    return false;
  }
  return true;
}

void ScriptedFtpServer::Session::SendData(const std::string& bytes) {
  SendAll(data_, bytes);
}

std::string ScriptedFtpServer::Session::ReceiveData() {
  std::string out;
  char buf[65536];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // A negative data_ (no connection open) gives an empty result at once. A close by the client and
  // an error both end the loop, and what came before is returned.
  while (data_ >= 0 && Clock::now() < deadline &&
         WaitReady(data_, POLLIN, 30000, server_.stop_)) {
    const ssize_t n = recv(data_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void ScriptedFtpServer::Session::CloseData() { CloseFd(data_); }

// Only shuts the socket down; the descriptor stays open until Serve closes it. The next recv in
// ServeConnection then sees the end and leaves its loop.
void ScriptedFtpServer::Session::Hangup() { shutdown(control_, SHUT_RDWR); }

void ScriptedFtpServer::Session::Pause(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!server_.stop_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
}

ScriptedFtpServer::ScriptedFtpServer() {
  // The listener must exist before the thread starts, as Serve reads listener_ without a lock.
  listener_ = ListenOn("127.0.0.1", &port_);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // The order matters: the flag ends the thread's waits, join waits for it to finish, and only
  // then is the listener it polls closed.
  stop_ = true;
  thread_.join();
  CloseFd(listener_);
}

std::string ScriptedFtpServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void ScriptedFtpServer::On(const std::string& verb, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[verb] = std::move(handler);
}

void ScriptedFtpServer::SetGreeting(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  greeting_ = text;
}

void ScriptedFtpServer::SetPassiveHost(const std::string& commas) {
  std::lock_guard<std::mutex> lock(mutex_);
  passive_host_ = commas;
}

void ScriptedFtpServer::SetActiveSource(const std::string& dotted) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_source_ = dotted;
}

void ScriptedFtpServer::SetRestartable(bool restartable) {
  restartable_ = restartable;
}

void ScriptedFtpServer::SetFile(const std::string& name,
                                const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = content;
}

bool ScriptedFtpServer::HasFile(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.count(name) > 0;
}

std::string ScriptedFtpServer::File(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(name);
  // A missing file and an empty one look the same here; HasFile tells them apart.
  return it == files_.end() ? "" : it->second;
}

std::vector<std::string> ScriptedFtpServer::FileNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, content] : files_) out.push_back(name);
  return out;
}

std::vector<std::string> ScriptedFtpServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> ScriptedFtpServer::Verbs() const {
  std::vector<std::string> out;
  // Commands() hands back a copy, so no lock is held here. A line without a space is taken whole:
  // "QUIT" stays "QUIT", "retr a.pkt" becomes "RETR".
  for (const std::string& c : Commands())
    out.push_back(StrUpper(c.substr(0, c.find(' '))));
  return out;
}

void ScriptedFtpServer::Serve() {
  while (!stop_ && listener_ >= 0) {
    // A timeout just goes round again to check stop_. Further clients wait in the listen queue
    // until the current connection ends.
    if (!WaitReady(listener_, POLLIN, 200, stop_)) continue;
    const int control = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) continue;
    ServeConnection(control);
    close(control);
  }
}

void ScriptedFtpServer::ServeConnection(int control) {
  Session session(*this, control);
  std::string greeting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting = greeting_;
  }
  // An empty greeting sends nothing, which lets a test leave the client waiting.
  if (!greeting.empty()) session.Reply(greeting);
  std::string pending;
  char buf[4096];
  while (!stop_) {
    // TCP keeps no line borders, so complete lines are handled before more is read: from "USER
    // a\r\nPA", "USER a" is dispatched and "PA" waits for its rest.
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Dispatch(session, line);
      continue;
    }
    if (!WaitReady(control, POLLIN, 60000, stop_)) break;
    const ssize_t n = recv(control, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  // Session has no destructor that closes descriptors, so a transfer left open by a handler ends
  // here. The control descriptor belongs to Serve.
  session.CloseData();
  CloseFd(session.pasv_listener_);
}

void ScriptedFtpServer::Dispatch(Session& session, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = StrUpper(line.substr(0, space));
  const std::string arg =
      space == std::string::npos ? "" : line.substr(space + 1);
  // The handler is copied under the lock but called after its release, since mutex_ isn't
  // recursive and a handler may well call SetFile or File.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(line);
    auto it = handlers_.find(verb);
    if (it != handlers_.end()) handler = it->second;
  }
  // PASV and PORT keep their bookkeeping even under a custom handler, so
  // that OpenData works from any handler.
  if (verb == "PASV") {
    CloseFd(session.pasv_listener_);
    uint16_t data_port = 0;
    session.pasv_listener_ = ListenOn("127.0.0.1", &data_port);
    // Whichever of PASV and PORT came last decides how OpenData connects, so each drops what the
    // other left.
    session.port_address_.clear();
    if (!handler) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The port goes out as two decimal bytes: 50000 becomes "195,80", as 195 * 256 + 80 = 50000.
      session.Reply("227 Entering Passive Mode (" + passive_host_ + "," +
                    std::to_string(data_port / 256) + "," +
                    std::to_string(data_port % 256) + ")");
    }
  } else if (verb == "PORT") {
    CloseFd(session.pasv_listener_);
    int h1, h2, h3, h4, p1, p2;
    if (std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1,
                    &p2) == 6) {
      session.port_address_ = std::to_string(h1) + "." + std::to_string(h2) +
                              "." + std::to_string(h3) + "." +
                              std::to_string(h4) + ":" +
                              std::to_string(p1 * 256 + p2);
    }
    if (!handler) session.Reply("200 PORT ok");
  }
  if (handler) {
    handler(session, arg);
    return;
  }
  if (verb != "PASV" && verb != "PORT") Default(session, verb, arg);
}

void ScriptedFtpServer::Default(Session& session, const std::string& verb,
                                const std::string& arg) {
  if (verb == "USER") return session.Reply("331 password please");
  if (verb == "PASS") return session.Reply("230 logged in");
  if (verb == "TYPE" || verb == "MODE") return session.Reply("200 ok");
  if (verb == "CWD") return session.Reply("250 ok");
  if (verb == "NLST") {
    std::string listing;
    for (const std::string& name : FileNames()) listing += name + "\r\n";
    session.Reply("150 listing");
    if (session.OpenData()) session.SendData(listing);
    session.CloseData();
    return session.Reply("226 listed");
  }
  // Unless the server is restartable, SIZE and REST fall through to the 502 at the end.
  if (verb == "SIZE" && restartable_) {
    if (!HasFile(arg)) return session.Reply("550 no such file");
    return session.Reply("213 " + std::to_string(File(arg).size()));
  }
  if (verb == "REST" && restartable_) {
    session.restart_ = std::stoll(arg);
    return session.Reply("350 restarting at " + arg);
  }
  if (verb == "RETR") {
    // Taken before the file is looked up, so a RETR answered by 550 uses up the offset too. After
    // "REST 3", a file "abcdef" is sent as "def".
    const int64_t from = session.TakeRestart();
    if (!HasFile(arg)) return session.Reply("550 no such file");
    session.Reply("150 sending");
    if (session.OpenData()) session.SendData(File(arg).substr(from));
    session.CloseData();
    return session.Reply("226 sent");
  }
  if (verb == "STOR") {
    session.Reply("150 receiving");
    std::string content;
    if (session.OpenData()) content = session.ReceiveData();
    session.CloseData();
    // Stored before the 226 goes out, so a test that has seen the reply finds the file.
    SetFile(arg, content);
    return session.Reply("226 stored");
  }
  if (verb == "DELE") {
    // Works on files_ directly, because HasFile would lock mutex_ a second time. Reply takes no
    // lock and may be called while it is held.
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.erase(arg) == 0) return session.Reply("550 no such file");
    return session.Reply("250 deleted");
  }
  if (verb == "QUIT") return session.Reply("221 bye");
  session.Reply("502 not implemented");
}

}  // namespace wavecall::testing
