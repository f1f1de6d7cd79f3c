#include "fuzz/session_checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "fuzz/sync_record.h"
#include "support/file.h"
#include "support/str.h"
#include "testing/temp_dir.h"

namespace wavecall::fuzz {
namespace {

using namespace binkp_format;
namespace fs = std::filesystem;

constexpr std::size_t kTranscriptLineMax = 160;

std::string FrameText(const FrameParser& frame) {
  if (frame.IsData()) return "data " + std::to_string(frame.Length());
  return BinkCmdName(frame.Command()) + " " + frame.Argument();
}

bool IsPartial(const std::string& rel) {
  return rel.ends_with(kPartialFileSuffix);
}

// The arguments of one of our own file commands, which are written in one
// way only: "word size time" and, for M_FILE and M_GET, " offset".
std::optional<FileArgs> OurArgs(const std::string& arg, bool with_offset) {
  std::optional<FileArgs> args = ParseFileArgs(arg, with_offset);
  if (!args) return args;
  std::string canonical = ReplyArgs(*args);
  if (with_offset) canonical += " " + std::to_string(args->offset);
  if (canonical != arg) args.reset();
  return args;
}

// The arguments of one of the remote's, read as the session reads them:
// from the first 255 characters.
std::optional<FileArgs> RemoteArgs(const std::string& arg, bool with_offset) {
  return ParseFileArgs(arg.substr(0, kShortTextMax), with_offset);
}

// Whether every byte of `content` is one that some segment holds at its
// position.
bool Covered(const std::vector<std::pair<int64_t, std::string>>& segments,
             const std::string& content) {
  for (std::size_t p = 0; p < content.size(); ++p) {
    const auto pos = static_cast<int64_t>(p);
    const bool sent =
        std::any_of(segments.begin(), segments.end(), [&](const auto& s) {
          return s.first <= pos &&
                 pos < s.first + static_cast<int64_t>(s.second.size()) &&
                 s.second[static_cast<std::size_t>(pos - s.first)] ==
                     content[p];
        });
    if (!sent) return false;
  }
  return true;
}

// The size and time of a regular file, or nothing.
std::optional<std::pair<int64_t, int64_t>> SizeAndTime(
    const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return std::pair<int64_t, int64_t>(st.st_size, st.st_mtime);
}

// The local names a received file may be stored under: the safe form of
// its name, then the names the session moves on to when that is taken,
// as long as they are taken too.
std::vector<std::string> LocalNames(const std::string& dir,
                                    const std::string& name) {
  const std::string local = SafeLocalName(name);
  if (local.empty()) return {};
  std::vector<std::string> names = {local};
  while (FileExist(dir + names.back())) {
    names.push_back(RenamedFileName(local, static_cast<int>(names.size())));
  }
  return names;
}

}  // namespace

SessionChecker::SessionChecker(std::string root, const std::string& receive_dir,
                               const std::string& flow_file,
                               std::vector<QueuedFile> queued)
    : root_(std::move(root)) {
  receive_dir_ = receive_dir.substr(root_.size());
  flow_file_ = flow_file.substr(root_.size());
  for (QueuedFile& f : queued) {
    f.path = f.path.substr(root_.size());
    queued_.push_back({std::move(f)});
  }
  before_ = TakePicture();
}

void SessionChecker::AddRemoteBytes(const std::string& name, int64_t size,
                                    int64_t time, int64_t offset,
                                    std::string bytes) {
  rx_bytes_[{name, size, time}].emplace_back(offset, std::move(bytes));
}

// ---------------------------------------------------------------------------
// While the session runs

int SessionChecker::OnSent(const uint8_t* data, std::size_t size) {
  int frames = 0;
  for (std::size_t used = 0; used < size;) {
    used += sent_.Feed(data + used, size - used);
    if (!sent_.Ready()) continue;
    OnOurFrame(sent_);
    sent_.Consume();
    ++frames;
  }
  return frames;
}

void SessionChecker::OnReceived(const uint8_t* data, std::size_t size) {
  for (std::size_t used = 0; used < size;) {
    used += received_.Feed(data + used, size - used);
    if (!received_.Ready()) continue;
    OnRemoteFrame(received_);
    received_.Consume();
  }
  // The session looks at a data frame's length at its first bytes: one
  // longer than what is left of its file ends the session there, whether
  // or not the rest of it ever comes.
  if (received_.InDataBody() && received_.BodyGot() > 0) {
    CheckDataFits(received_.Length());
  }
}

void SessionChecker::OnStatus(int level, const std::string& text) {
  if (level < 3) Note("   " + StrStripPipe(text));
}

void SessionChecker::OnFileEvent(const BinkPFileEvent& event) {
  if (!event.sending) return;
  if (event.kind == BinkPFileEvent::Kind::kProgress) {
    if (event.file.bytes < 0 || event.file.bytes > event.file.total) {
      Fail("the session told " + event.file.name + " as sent to " +
           std::to_string(event.file.bytes) + " of " +
           std::to_string(event.file.total) + " bytes");
    }
    return;
  }
  for (Tracked& t : queued_) {
    if (t.file.send_as != event.file.name || t.settled) continue;
    // A file given up may never have been announced; any other outcome
    // answers a reply to its announcement.
    if (event.outcome != Outcome::kFailed && !t.announced) {
      Fail("the session settled " + t.file.send_as +
           " on a reply that came before its M_FILE went out");
    }
    CheckOutcome(t, event.outcome);
    t.settled = true;
    t.outcome = event.outcome;
    if (event.outcome == Outcome::kDone) ++sent_reports_;
    return;
  }
  Fail("the session ended a file twice, or one not queued: " + event.file.name);
}

void SessionChecker::CheckOutcome(const Tracked& t, Outcome outcome) const {
  const std::string& name = t.file.send_as;
  if (outcome == Outcome::kDone && !t.confirmed_whole) {
    Fail("the session counts " + name +
         " as sent without an M_GOT naming it after all of its bytes");
  }
  if (outcome == Outcome::kAlreadyThere && !t.confirmed) {
    Fail("the session takes " + name +
         " as already there without an M_GOT naming it");
  }
  if (outcome == Outcome::kSkipped && !t.skipped) {
    Fail("the session takes " + name +
         " as skipped without an M_SKIP naming it");
  }
}

void SessionChecker::OnOurFrame(const FrameParser& frame) {
  if (frame.IsData()) {
    OnOurData(frame.Body(), frame.Length());
    return;
  }
  const std::string arg = frame.Argument();
  Note("S: " + FrameText(frame));
  CheckNothingLost();
  switch (frame.Command()) {
    case M_FILE:
      OnOurFile(arg);
      return;
    case M_EOB:
      OnOurEob();
      return;
    case M_ERR:
      error_ = true;
      return;
    case M_GOT:
    case M_SKIP:
    case M_GET:
      OnOurReply(frame.Command(), arg);
      return;
    default:
      return;
  }
}

void SessionChecker::OnOurFile(const std::string& arg) {
  const std::optional<FileArgs> args = OurArgs(arg, /*with_offset=*/true);
  if (!args) Fail("we sent a malformed M_FILE: " + arg);
  tx_ = nullptr;
  for (Tracked& t : queued_) {
    if (t.file.send_as == args->name && Names(*args, t.file)) tx_ = &t;
  }
  if (tx_ == nullptr) {
    Fail("we announced a file that is not queued, or not as it is: " + arg);
  }
  if (args->offset > args->size) {
    Fail("we announced an offset outside the file: " + arg);
  }
  tx_->announced = true;
  tx_pos_ = std::max<int64_t>(args->offset, 0);
  // With offset -1 the data waits for the remote's M_GET.
  tx_->all_sent = args->offset >= 0 && tx_pos_ == args->size;
}

void SessionChecker::OnOurData(const uint8_t* data, std::size_t size) {
  // A run of data frames is one line of the transcript.
  if (!transcript_.empty() && transcript_.back().starts_with("S: data x")) {
    transcript_.back() = "S: data x" + std::to_string(++data_run_);
  } else {
    data_run_ = 1;
    Note("S: data x1");
  }
  if (tx_ == nullptr) Fail("we sent a data frame outside any file");
  const std::string& content = tx_->file.content;
  const auto end = tx_pos_ + static_cast<int64_t>(size);
  if (end > static_cast<int64_t>(content.size())) {
    Fail("we sent data beyond the size of " + tx_->file.send_as + " (" +
         std::to_string(end) + " > " + std::to_string(content.size()) + ")");
  }
  if (content.compare(static_cast<std::size_t>(tx_pos_), size,
                      reinterpret_cast<const char*>(data), size) != 0) {
    Fail("we sent other bytes than those of " + tx_->file.send_as +
         " at offset " + std::to_string(tx_pos_));
  }
  tx_pos_ = end;
  if (tx_pos_ == static_cast<int64_t>(content.size())) tx_->all_sent = true;
}

void SessionChecker::OnOurEob() const {
  for (const Tracked& t : queued_) {
    if (!t.announced) Fail("we sent M_EOB before announcing " + t.file.send_as);
    if (t.in_flight() && !t.all_sent) {
      Fail("we sent M_EOB before all of " + t.file.send_as + " went out");
    }
  }
}

void SessionChecker::OnOurReply(uint8_t command, const std::string& arg) {
  // A refusal of an announcement that does not parse gives its words back
  // as they came.
  const std::optional<FileArgs> args =
      command == M_SKIP ? ParseFileArgs(arg, /*with_offset=*/false)
                        : OurArgs(arg, command == M_GET);
  if (!args && command == M_SKIP) return;
  if (!args) Fail("we sent a malformed " + BinkCmdName(command) + ": " + arg);
  const RxKey key{args->name, args->size, args->time};
  if (command == M_GOT) {
    const std::string why = NotStored(key);
    if (!why.empty()) {
      Fail(
          "we confirmed a received file that is not stored whole and "
          "durable: M_GOT " +
          arg + " (" + why + ")");
    }
  }
  // A reply answers one announcement: the oldest of its name, size and
  // time not answered yet (the same file may have been announced again
  // meanwhile). An M_GOT needs no more than the file stored: whole, it
  // holds all the remote had to send, or an earlier copy it announced.
  for (Announcement& a : announcements_) {
    if (a.word != args->word || a.key != key || a.answered) continue;
    a.answered = true;
    return;
  }
}

void SessionChecker::OnRemoteFrame(const FrameParser& frame) {
  Note("R: " + FrameText(frame));
  if (frame.IsData()) {
    OnRemoteData(std::string(reinterpret_cast<const char*>(frame.Body()),
                             frame.Length()));
    return;
  }
  CheckNothingLost();
  const std::string arg = frame.Argument();
  switch (frame.Command()) {
    case M_FILE:
      OnRemoteFile(arg);
      return;
    case M_EOB:
      FinishAnnouncement();
      rx_.reset();
      remote_eob_ = remote_eob_ || file_phase_;
      return;
    case M_ERR:
      error_ = true;
      return;
    case M_GOT:
    case M_SKIP:
    case M_GET:
      OnRemoteReply(frame.Command(), arg);
      return;
    default:
      return;
  }
}

void SessionChecker::OnRemoteFile(const std::string& arg) {
  FinishAnnouncement();
  rx_.reset();
  const std::optional<FileArgs> args = RemoteArgs(arg, /*with_offset=*/true);
  if (!args) return;
  const RxKey key{args->name, args->size, args->time};
  rx_bytes_[key];
  rx_.emplace(key, std::max<int64_t>(args->offset, 0));
  if (file_phase_ && !remote_eob_) announcements_.push_back({args->word, key});
}

void SessionChecker::OnRemoteData(const std::string& bytes) {
  if (!rx_) return;
  CheckDataFits(bytes.size());
  auto& [key, pos] = *rx_;
  rx_bytes_[key].emplace_back(pos, bytes);
  pos += static_cast<int64_t>(bytes.size());
  if (pos >= key.size) FinishAnnouncement();
}

void SessionChecker::CheckDataFits(std::size_t length) {
  // Data beyond the size breaks the protocol: the session ends on it.
  if (rx_ && rx_->second + static_cast<int64_t>(length) > rx_->first.size) {
    error_ = true;
  }
}

void SessionChecker::FinishAnnouncement() {
  if (!rx_ || announcements_.empty() ||
      announcements_.back().key != rx_->first) {
    return;
  }
  announcements_.back().finished = true;
}

void SessionChecker::OnRemoteReply(uint8_t command, const std::string& arg) {
  const std::optional<FileArgs> args = RemoteArgs(arg, command == M_GET);
  if (!args) return;
  for (Tracked& t : queued_) {
    // The first reply that settles a file is the one the session acts on,
    // though its report may come after later replies were read.
    if (!t.in_flight() || t.replied || !Names(*args, t.file)) continue;
    if (command == M_GET) {
      // A file asked for from outside it is given up, to be sent again
      // another time.
      t.replied = args->offset < 0 ||
                  args->offset > static_cast<int64_t>(t.file.content.size());
      continue;
    }
    t.replied = true;
    if (command == M_SKIP) {
      t.skipped = true;
      continue;
    }
    t.confirmed = true;
    t.confirmed_whole = t.all_sent;
    // The session ends at the first M_ERR either way or break of the
    // protocol, so an M_GOT read behind one may go unheeded: its file stays
    // queued.
    t.got_owed = !error_;
  }
}

bool SessionChecker::Names(const FileArgs& args, const QueuedFile& file) {
  return (args.name == file.send_as ||
          args.word == EscapeFilename(file.send_as)) &&
         args.size == static_cast<int64_t>(file.content.size()) &&
         args.time == file.time;
}

bool SessionChecker::Received(const std::string& rel, const RxKey& key) const {
  const std::string path = root_ + rel;
  if (SizeAndTime(path) != std::pair(key.size, key.time)) return false;
  const auto bytes = rx_bytes_.find(key);
  return bytes != rx_bytes_.end() &&
         Covered(bytes->second, FileReadAll(path).value_or(""));
}

std::string SessionChecker::NotStored(const RxKey& key) const {
  const std::string dir = root_ + receive_dir_;
  std::string why;
  for (const std::string& name : LocalNames(dir, key.name)) {
    const std::string rel = receive_dir_ + name;
    const auto size_time = SizeAndTime(root_ + rel);
    if (!why.empty()) why += "; ";
    if (size_time != std::pair(key.size, key.time)) {
      why += rel + (size_time
                        ? " has " + std::to_string(size_time->first) +
                              " bytes at " + std::to_string(size_time->second)
                        : " is no file");
      continue;
    }
    const auto before = before_.find(rel);
    if (before != before_.end() &&
        FileReadAll(root_ + rel) == before->second.content) {
      return "";
    }
    // A file of the same name, size and time counts as this one, whichever
    // announcement brought it.
    const bool whole =
        std::any_of(rx_bytes_.begin(), rx_bytes_.end(),
                    [&](const auto& r) { return Received(rel, r.first); });
    if (!whole) {
      why += rel + " holds bytes the remote did not send";
    } else if (!SyncedWhole(root_ + rel)) {
      why += rel + " was not synced at its size";
    } else if (!NameSynced(root_ + rel)) {
      why += rel + " is not in a sync of its directory";
    } else {
      return "";
    }
  }
  return why.empty() ? "no local name" : why;
}

// ---------------------------------------------------------------------------
// After the session

void SessionChecker::CheckAfter(int32_t tx_files, bool hung_up_early) {
  CheckNothingLost();
  const Picture after = TakePicture();
  CheckFlowFile();
  for (const Tracked& t : queued_) {
    const auto it = after.find(t.file.path);
    if (it != after.end() && it->second.content != t.file.content) {
      Fail(t.file.send_as + " was changed in the outbound");
    }
    if (it == after.end() && t.file.keep) {
      Fail(t.file.send_as + " was to be kept, but was erased");
    }
    if (t.got_owed && t.outcome != Outcome::kDone &&
        t.outcome != Outcome::kAlreadyThere) {
      Fail("the session let an M_GOT naming " + t.file.send_as +
           " in flight pass");
    }
  }
  CheckTree(after);
  if (tx_files != sent_reports_) {
    Fail("TxFiles counts " + std::to_string(tx_files) +
         " files sent, but the session reported " +
         std::to_string(sent_reports_) + " sent");
  }
  CheckAnswered(hung_up_early);
}

std::vector<std::string> SessionChecker::FlowLines() const {
  return SplitLines(FileReadAll(root_ + flow_file_).value_or(""));
}

void SessionChecker::CheckNothingLost() const {
  const std::vector<std::string> lines = FlowLines();
  for (const Tracked& t : queued_) {
    if (t.confirmed) continue;
    const std::string& name = t.file.send_as;
    const std::string why =
        !t.announced ? " before it was ever announced"
                     : " although the remote has not confirmed it (no M_GOT " +
                           EscapeFilename(name) + " " +
                           std::to_string(t.file.content.size()) + " " +
                           std::to_string(t.file.time) + " after its M_FILE)";
    if (!testing::Exists(root_ + t.file.path)) Fail(name + " was erased" + why);
    if (std::find(lines.begin(), lines.end(), t.file.flow_line) ==
        lines.end()) {
      Fail(name + " was struck from its flow file" + why);
    }
  }
}

void SessionChecker::CheckFlowFile() const {
  const std::vector<std::string> lines =
      SplitLines(before_.at(flow_file_).content);
  // Lines are only ever struck: what is left is what was there, in order.
  auto next = lines.begin();
  for (const std::string& line : FlowLines()) {
    next = std::find(next, lines.end(), line);
    if (next == lines.end()) Fail("the flow file holds a new line: " + line);
    ++next;
  }
}

void SessionChecker::CheckTree(const Picture& after) const {
  for (const auto& [rel, node] : before_) {
    if (Queued(rel) || rel == flow_file_ || IsPartial(rel)) continue;
    const auto it = after.find(rel);
    if (it == after.end()) Fail(rel + " was removed");
    if (it->second.content != node.content) Fail(rel + " was changed");
  }
  for (const auto& [rel, node] : after) {
    if (before_.count(rel) != 0 || IsPartial(rel)) continue;
    if (!InReceiveDir(rel) || node.dir) {
      Fail("the session wrote " + rel + ", outside the receive directory");
    }
    const std::string name = rel.substr(receive_dir_.size());
    const auto sent_whole = [&, &rel = rel](const auto& received) {
      const RxKey& key = received.first;
      const std::vector<std::string> names =
          LocalNames(root_ + receive_dir_, key.name);
      return std::find(names.begin(), names.end(), name) != names.end() &&
             Received(rel, key);
    };
    const bool announced =
        std::any_of(rx_bytes_.begin(), rx_bytes_.end(), sent_whole);
    if (!announced) {
      Fail("the received file " + rel + " (" +
           std::to_string(node.content.size()) +
           " bytes) is not one the remote announced and sent whole");
    }
  }
}

void SessionChecker::CheckAnswered(bool hung_up_early) const {
  // After an M_ERR, or when the remote hung up while our replies may still
  // have waited for room, the session owes nothing more.
  if (error_ || hung_up_early) return;
  for (const Announcement& a : announcements_) {
    if (a.finished && !a.answered) {
      Fail("the remote's M_FILE " + a.word + " " + std::to_string(a.key.size) +
           " " + std::to_string(a.key.time) + " was never answered");
    }
  }
}

bool SessionChecker::InReceiveDir(const std::string& rel) const {
  return rel.starts_with(receive_dir_) &&
         rel.find('/', receive_dir_.size()) == std::string::npos;
}

bool SessionChecker::Queued(const std::string& rel) const {
  return std::any_of(queued_.begin(), queued_.end(),
                     [&](const Tracked& t) { return t.file.path == rel; });
}

SessionChecker::Picture SessionChecker::TakePicture() const {
  Picture picture;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().string().substr(root_.size());
    if (it->is_directory()) {
      picture[rel + "/"] = {true, ""};
    } else {
      picture[rel] = {false, FileReadAll(it->path().string()).value_or("")};
    }
  }
  return picture;
}

// ---------------------------------------------------------------------------
// Reports

void SessionChecker::Note(std::string line) {
  if (line.size() > kTranscriptLineMax) {
    line = line.substr(0, kTranscriptLineMax) + "...";
  }
  transcript_.push_back(CleanStatusText(line));
}

std::string SessionChecker::Transcript() const {
  std::string out;
  for (const std::string& line : transcript_) out += line + "\n";
  return out;
}

void SessionChecker::Fail(const std::string& what) const {
  const std::string report =
      "\n==== BinkP session invariant broken ====\n" + CleanStatusText(what) +
      "\n---- the session (R: remote, S: us) ----\n" + Transcript() + "====\n";
  std::fputs(report.c_str(), stderr);
  // The tree is made for this run only; the transcript tells what matters.
  std::error_code ec;
  fs::remove_all(root_, ec);
  std::abort();
}

}  // namespace wavecall::fuzz
