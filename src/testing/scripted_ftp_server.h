#ifndef WAVECALL_TESTING_SCRIPTED_FTP_SERVER_H_
#define WAVECALL_TESTING_SCRIPTED_FTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wavecall::testing {

// A small FTP server on 127.0.0.1 for the faults a real server will not
// produce. It serves one flat directory held in memory and answers every
// command with a plain default (USER 331, PASS 230, CWD 250, PASV 227,
// PORT 200, NLST/RETR/STOR over a data connection, DELE 250); a test
// replaces the answer to any verb with its own handler. Connections are
// served one after the other on a background thread, stopped with the
// object; every wait in it is bounded.
class ScriptedFtpServer {
 public:
  // The control connection of one client, handed to handlers.
  class Session {
   public:
    // Sends Text followed by CR LF (Text may hold several CR LF lines).
    void Reply(const std::string& text);
    // Sends bytes as they are.
    void Raw(const std::string& bytes);
    // Opens the data connection of the last PASV (accepting the client's
    // connection) or PORT (connecting to the client). True on success.
    bool OpenData();
    void SendData(const std::string& bytes);
    // Reads the data connection to its end (at most 30 seconds).
    std::string ReceiveData();
    void CloseData();
    // Shuts the control connection down: the client sees its end.
    void Hangup();
    // Waits Ms milliseconds, or less when the server stops.
    void Pause(int ms);
    // The data address of the last PORT command, as "a.b.c.d:port".
    const std::string& PortAddress() const { return port_address_; }
    // The offset of the last REST, which the next RETR starts at; taking it
    // clears it.
    int64_t TakeRestart() { return std::exchange(restart_, 0); }

   private:
    friend class ScriptedFtpServer;
    explicit Session(ScriptedFtpServer& server, int control)
        : server_(server), control_(control) {}
    ScriptedFtpServer& server_;
    int control_;
    int pasv_listener_ = -1;
    int data_ = -1;
    std::string port_address_;
    int64_t restart_ = 0;
  };
  using Handler = std::function<void(Session& session, const std::string& arg)>;

  ScriptedFtpServer();
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form a node record names its server in.
  std::string address() const;

  // Replaces the answer to Verb (upper case, e.g. "RETR").
  void On(const std::string& verb, Handler handler);
  // The first reply of every connection; "220 scripted" by default.
  void SetGreeting(const std::string& text);
  // The host part written into PASV replies, "127,0,0,1" by default.
  void SetPassiveHost(const std::string& commas);
  // The local address active-mode data connections are made from.
  void SetActiveSource(const std::string& dotted);
  // Answers SIZE and REST, and starts RETR at the REST offset, as a server
  // that resumes downloads does; by default both are not implemented.
  void SetRestartable(bool restartable);

  void SetFile(const std::string& name, const std::string& content);
  bool HasFile(const std::string& name) const;
  std::string File(const std::string& name) const;
  std::vector<std::string> FileNames() const;
  // Every command line received so far, in order.
  std::vector<std::string> Commands() const;
  // The verbs of Commands(), for compact assertions.
  std::vector<std::string> Verbs() const;

 private:
  void Serve();
  void ServeConnection(int control);
  void Dispatch(Session& session, const std::string& line);
  void Default(Session& session, const std::string& verb,
               const std::string& arg);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> commands_;
  std::string greeting_ = "220 scripted";
  std::string passive_host_ = "127,0,0,1";
  std::string active_source_ = "127.0.0.1";
  std::atomic<bool> restartable_{false};
  std::thread thread_;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_SCRIPTED_FTP_SERVER_H_
