#ifndef WAVECALL_FUZZ_SESSION_CHECKER_H_
#define WAVECALL_FUZZ_SESSION_CHECKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binkp/frame_parser.h"

namespace wavecall::fuzz {

// A file the session has to send, as the outbound holds it before.
struct QueuedFile {
  std::string path;
  std::string send_as;
  std::string content;
  int64_t time = 0;
  std::string flow_line;  // its line in the flow file
  bool keep = false;      // the file stays after delivery ("@" line)
};

// What the session must never do to a sysop's mail, checked on the frames
// both ways while it runs and on the files after it:
// - a queued file is erased or struck from its flow file only after the
//   remote sent an M_GOT with the name, size and time we announced it by;
//   it is counted as sent only when that M_GOT came after all of its bytes;
// - what we send for a file is that file: its name, size and time, then its
//   own bytes, never beyond its size;
// - nothing is written outside the receive directory, and nothing there
//   that was complete before is changed;
// - a file under a final name in the receive directory is whole: its size
//   is one the remote announced and every byte is one the remote sent for
//   that position of that file (or the partial file held before);
// - we send M_GOT for a received file only once it is stored whole.
// A broken rule prints what happened and the session's transcript, then
// aborts, which is how a fuzzer learns of it.
class SessionChecker {
 public:
  // Takes a picture of everything under `root` as it is now. The receive
  // directory, the flow file and the queued files lie under `root`.
  SessionChecker(std::string root, const std::string& receive_dir,
                 const std::string& flow_file, std::vector<QueuedFile> queued);

  // What the remote had sent of an incoming file before this session (a
  // partial file already in the receive directory).
  void AddRemoteBytes(const std::string& name, int64_t size, int64_t offset,
                      std::string bytes);

  // The session wrote these bytes; returns the number of frames they
  // completed.
  int OnSent(const uint8_t* data, std::size_t size);
  // The session read these bytes of the remote's.
  void OnReceived(const uint8_t* data, std::size_t size);
  // A status line of the session.
  void OnStatus(int level, const std::string& text);

  // After the session: the outbound, the flow file, the receive directory
  // and the rest of the tree, and the count of files sent.
  void CheckAfter(int32_t tx_files);

  // The frames both ways and the status lines, one a line.
  std::string Transcript() const;

 private:
  struct Tracked {
    QueuedFile file;
    bool announced = false;  // we sent its M_FILE
    bool all_sent = false;
    bool confirmed = false;        // a matching M_GOT after its M_FILE
    bool confirmed_whole = false;  // ... after all of its bytes
  };
  // An incoming file by its name and size; its time does not matter here.
  struct RxKey {
    std::string name;
    int64_t size = 0;
    auto operator<=>(const RxKey&) const = default;
  };
  using Segments = std::vector<std::pair<int64_t, std::string>>;
  struct Node {
    bool dir = false;
    std::string content;
  };
  using Picture = std::map<std::string, Node>;

  void OnOurFrame(const FrameParser& frame);
  void OnOurFile(const std::string& arg);
  void OnOurData(const uint8_t* data, std::size_t size);
  void OnOurGot(const std::string& arg);
  void OnRemoteFrame(const FrameParser& frame);
  void OnRemoteFile(const std::string& arg);
  void OnRemoteGot(const std::string& arg);
  bool Confirms(const Tracked& t, const std::string& arg) const;
  bool Announced(const std::string& content) const;

  std::vector<std::string> FlowLines() const;
  // Fails when a file the remote has not confirmed so far is gone from the
  // outbound or from its flow file.
  void CheckNothingLost() const;
  void CheckFlowFile() const;
  void CheckTree(const Picture& after) const;
  bool InReceiveDir(const std::string& rel) const;
  bool Queued(const std::string& rel) const;
  Picture TakePicture() const;

  void Note(std::string line);
  [[noreturn]] void Fail(const std::string& what) const;

  std::string root_;
  std::string receive_dir_;  // relative to root_, with a trailing "/"
  std::string flow_file_;    // relative to root_
  std::vector<Tracked> queued_;
  Picture before_;

  FrameParser sent_;
  FrameParser received_;
  Tracked* tx_ = nullptr;  // the file our data frames belong to
  int64_t tx_pos_ = 0;
  std::map<RxKey, Segments> rx_bytes_;
  // The file the remote's data frames belong to, as each reading of its
  // M_FILE has it, and where the next data frame goes.
  std::vector<std::pair<RxKey, int64_t>> rx_;

  std::vector<std::string> transcript_;
  std::size_t data_run_ = 0;  // our data frames in the last line
};

}  // namespace wavecall::fuzz

#endif  // WAVECALL_FUZZ_SESSION_CHECKER_H_
