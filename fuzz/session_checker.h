#ifndef WAVECALL_FUZZ_SESSION_CHECKER_H_
#define WAVECALL_FUZZ_SESSION_CHECKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binkp/binkp.h"
#include "binkp/file_args.h"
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
// both ways and the session's file events while it runs, and on the files
// after it. A file is in flight from the moment its M_FILE went out until
// the session reports its end; a reply names a file when its name word
// (as sent, or restored), its size and its time are those announced.
// Sending:
// - a queued file is erased or struck from its flow file only after the
//   remote's M_GOT named it while in flight; the session reports it sent
//   only when that M_GOT came after all of its bytes, already there only
//   on such an M_GOT, skipped only on an M_SKIP naming it in flight; an
//   M_GOT naming a file in flight is never let pass (unless it came behind
//   an M_ERR or a break of the protocol, where the session ends, or behind
//   another reply that settled the file: an M_SKIP, or an M_GET for it from
//   outside the file, which gives it up to be sent another time), and the
//   count of files sent is that of the files reported sent; its progress
//   stays within the file;
// - what we send for a file is that file: its name, size and time, then
//   its own bytes, never beyond its size;
// - our M_EOB goes once every queued file was announced and every file in
//   flight has had all of its bytes sent.
// Receiving:
// - nothing is written outside the receive directory, and nothing there
//   that was complete before is changed;
// - a file under a final name in the receive directory is whole: it has a
//   name, size and time the remote announced, and every byte is one the
//   remote sent for that position of that file (or the partial file held
//   before);
// - we send M_GOT for a received file only once it is stored whole and
//   durable (its data synced at its full size and its final name in a
//   synced directory; a file of the same name, size and time stored so
//   already, in this session or before, may be confirmed at once);
// - every M_FILE of the remote's that it finished (sent all of its bytes,
//   or moved on to its next M_FILE or its M_EOB) is answered by a reply
//   naming it, unless the session ended on an M_ERR or the remote hung up
//   early.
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
  void AddRemoteBytes(const std::string& name, int64_t size, int64_t time,
                      int64_t offset, std::string bytes);

  // The session wrote these bytes; returns the number of frames they
  // completed.
  int OnSent(const uint8_t* data, std::size_t size);
  // The session read these bytes of the remote's.
  void OnReceived(const uint8_t* data, std::size_t size);
  // A status line of the session.
  void OnStatus(int level, const std::string& text);
  // The handshake is over: what the session reads from now on belongs to
  // the file phase.
  void OnFilePhase() { file_phase_ = true; }
  // What the session tells about a file.
  void OnFileEvent(const BinkPFileEvent& event);

  // After the session: the outbound, the flow file, the receive directory
  // and the rest of the tree, the count of files sent, and whether the
  // remote hung up before the end of its script.
  void CheckAfter(int32_t tx_files, bool hung_up_early);

  // The frames both ways and the status lines, one a line.
  std::string Transcript() const;

 private:
  using Outcome = BinkPFileEvent::Outcome;
  struct Tracked {
    QueuedFile file;
    bool announced = false;  // an M_FILE of ours for it went out
    bool all_sent = false;   // every byte of its latest announcement went
    bool settled = false;    // the session reported its end
    std::optional<Outcome> outcome;
    bool confirmed = false;        // an M_GOT named it in flight
    bool confirmed_whole = false;  // ... after all of its bytes
    bool got_owed = false;         // ... before any M_ERR: to be acted on
    // A reply of the remote's settled it: an M_GOT or M_SKIP naming it, or
    // an M_GET for it from outside the file.
    bool replied = false;
    bool skipped = false;  // an M_SKIP named it in flight
    bool in_flight() const { return announced && !settled; }
  };
  // An incoming file as the remote announced it.
  struct RxKey {
    std::string name;  // restored
    int64_t size = 0;
    int64_t time = 0;
    auto operator<=>(const RxKey&) const = default;
  };
  // One M_FILE of the remote's in the file phase, and whether we owe it
  // and sent it a reply.
  struct Announcement {
    std::string word;
    RxKey key;
    bool finished = false;
    bool answered = false;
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
  void OnOurEob() const;
  void OnOurReply(uint8_t command, const std::string& arg);
  void OnRemoteFrame(const FrameParser& frame);
  void OnRemoteFile(const std::string& arg);
  void OnRemoteData(const std::string& bytes);
  // Takes a data frame of `length` bytes for the file being received that
  // goes beyond its size as the break of the protocol it is.
  void CheckDataFits(std::size_t length);
  void OnRemoteReply(uint8_t command, const std::string& arg);
  // The remote finished the file its data went to, which is owed a reply.
  void FinishAnnouncement();
  void CheckOutcome(const Tracked& t, Outcome outcome) const;
  static bool Names(const FileArgs& args, const QueuedFile& file);
  // Whether `rel` is a file the remote announced as `key` and sent whole.
  bool Received(const std::string& rel, const RxKey& key) const;
  // An empty text iff the receive directory holds a file of `key`'s size
  // and time, stored whole and durable or held before the session, under
  // the local name or one it moved on to; else what each of those names
  // lacks.
  std::string NotStored(const RxKey& key) const;

  std::vector<std::string> FlowLines() const;
  // Fails when a file the remote has not confirmed so far is gone from the
  // outbound or from its flow file.
  void CheckNothingLost() const;
  void CheckFlowFile() const;
  void CheckTree(const Picture& after) const;
  void CheckAnswered(bool hung_up_early) const;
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
  // The file the remote's data frames belong to and where the next one
  // goes.
  std::optional<std::pair<RxKey, int64_t>> rx_;
  std::vector<Announcement> announcements_;
  bool file_phase_ = false;
  bool remote_eob_ = false;
  // An M_ERR went either way, or the remote broke the protocol.
  bool error_ = false;
  int32_t sent_reports_ = 0;

  std::vector<std::string> transcript_;
  std::size_t data_run_ = 0;  // our data frames in the last line
};

}  // namespace wavecall::fuzz

#endif  // WAVECALL_FUZZ_SESSION_CHECKER_H_
