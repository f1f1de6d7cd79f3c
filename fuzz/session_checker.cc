#include "fuzz/session_checker.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "support/file.h"
#include "support/str.h"
#include "testing/temp_dir.h"

namespace wavecall::fuzz {
namespace {

using namespace binkp_format;
namespace fs = std::filesystem;

constexpr std::size_t kTranscriptLineMax = 160;

// Words split at runs of `separators`.
std::vector<std::string> SplitWords(const std::string& text,
                                    const char* separators) {
  std::vector<std::string> words;
  std::size_t pos = text.find_first_not_of(separators);
  while (pos != std::string::npos) {
    const std::size_t end = text.find_first_of(separators, pos);
    words.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? end
                                   : text.find_first_not_of(separators, end);
  }
  return words;
}

// Every way a reader of the remote's argument may take its words apart: at
// spaces or at any blank, of the whole text or of its first 255
// characters. A rule is broken only when no reading allows what was done.
std::vector<std::vector<std::string>> Readings(const std::string& arg) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& text : {arg, arg.substr(0, kShortTextMax)}) {
    out.push_back(SplitWords(text, " "));
    out.push_back(SplitWords(text, " \t\r\n\v\f"));
  }
  return out;
}

// The number a word begins with, read as leniently as a reader may.
std::optional<int64_t> LeadingNumber(const std::string& word) {
  const char* first = word.data();
  const char* last = word.data() + word.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// The number a word of our own frames is, read strictly.
std::optional<int64_t> ExactNumber(const std::string& word) {
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string Word(const std::vector<std::string>& words, std::size_t i) {
  return i < words.size() ? words[i] : "";
}

std::string FrameText(const FrameParser& frame) {
  if (frame.IsData()) return "data " + std::to_string(frame.Length());
  return BinkCmdName(frame.Command()) + " " + frame.Argument();
}

bool IsPartial(const std::string& rel) {
  return rel.ends_with(kPartialFileSuffix);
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
                                    int64_t offset, std::string bytes) {
  rx_bytes_[{name, size}].emplace_back(offset, std::move(bytes));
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
}

void SessionChecker::OnStatus(int level, const std::string& text) {
  if (level < 3) Note("   " + StrStripPipe(text));
}

void SessionChecker::OnOurFrame(const FrameParser& frame) {
  if (frame.IsData()) {
    OnOurData(frame.Body(), frame.Length());
    return;
  }
  const std::string arg = frame.Argument();
  Note("S: " + FrameText(frame));
  CheckNothingLost();
  if (frame.Command() == M_FILE) OnOurFile(arg);
  if (frame.Command() == M_GOT) OnOurGot(arg);
}

void SessionChecker::OnOurFile(const std::string& arg) {
  const std::vector<std::string> words = SplitWords(arg, " ");
  const std::optional<int64_t> size = ExactNumber(Word(words, 1));
  const std::optional<int64_t> time = ExactNumber(Word(words, 2));
  const std::optional<int64_t> offset = ExactNumber(Word(words, 3));
  if (words.size() != 4 || !size || !time || !offset) {
    Fail("we sent a malformed M_FILE: " + arg);
  }
  const std::string name = RestoreFilename(words[0]);
  tx_ = nullptr;
  for (Tracked& t : queued_) {
    if (t.file.send_as == name &&
        static_cast<int64_t>(t.file.content.size()) == *size &&
        t.file.time == *time) {
      tx_ = &t;
    }
  }
  if (tx_ == nullptr) {
    Fail("we announced a file that is not queued, or not as it is: " + arg);
  }
  if (*offset < -1 || *offset > *size) {
    Fail("we announced an offset outside the file: " + arg);
  }
  tx_->announced = true;
  tx_pos_ = std::max<int64_t>(*offset, 0);
  // With offset -1 the data waits for the remote's M_GET.
  if (*offset >= 0 && tx_pos_ == *size) tx_->all_sent = true;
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

void SessionChecker::OnOurGot(const std::string& arg) {
  const std::optional<int64_t> size =
      ExactNumber(Word(SplitWords(arg, " "), 1));
  if (!size) Fail("we sent a malformed M_GOT: " + arg);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ + receive_dir_, ec)) {
    if (e.is_regular_file() && !IsPartial(e.path().filename().string()) &&
        static_cast<int64_t>(e.file_size()) == *size) {
      return;
    }
  }
  Fail("we confirmed a received file that is not stored whole: M_GOT " + arg);
}

void SessionChecker::OnRemoteFrame(const FrameParser& frame) {
  if (frame.IsData()) {
    Note("R: " + FrameText(frame));
    const std::string bytes(reinterpret_cast<const char*>(frame.Body()),
                            frame.Length());
    for (auto& [key, pos] : rx_) {
      rx_bytes_[key].emplace_back(pos, bytes);
      pos += static_cast<int64_t>(bytes.size());
    }
    return;
  }
  Note("R: " + FrameText(frame));
  CheckNothingLost();
  const std::string arg = frame.Argument();
  switch (frame.Command()) {
    case M_FILE:
      OnRemoteFile(arg);
      return;
    case M_GOT:
      OnRemoteGot(arg);
      return;
    case M_EOB:
      rx_.clear();
      return;
    default:
      return;
  }
}

void SessionChecker::OnRemoteFile(const std::string& arg) {
  rx_.clear();
  // Any reading of the announcement may be the one the session takes.
  for (const std::vector<std::string>& words : Readings(arg)) {
    const std::optional<int64_t> size = LeadingNumber(Word(words, 1));
    const std::optional<int64_t> offset = LeadingNumber(Word(words, 3));
    if (words.empty() || !size) continue;
    const RxKey key{RestoreFilename(words[0]), *size};
    rx_bytes_[key];
    const std::pair<RxKey, int64_t> at{
        key, std::max<int64_t>(offset.value_or(0), 0)};
    if (std::find(rx_.begin(), rx_.end(), at) == rx_.end()) rx_.push_back(at);
  }
}

void SessionChecker::OnRemoteGot(const std::string& arg) {
  for (Tracked& t : queued_) {
    if (!Confirms(t, arg)) continue;
    t.confirmed = true;
    if (t.all_sent) t.confirmed_whole = true;
  }
}

bool SessionChecker::Confirms(const Tracked& t, const std::string& arg) const {
  if (!t.announced) return false;
  for (const std::vector<std::string>& words : Readings(arg)) {
    if (!words.empty() && RestoreFilename(words[0]) == t.file.send_as &&
        LeadingNumber(Word(words, 1)) ==
            static_cast<int64_t>(t.file.content.size()) &&
        LeadingNumber(Word(words, 2)) == t.file.time) {
      return true;
    }
  }
  return false;
}

bool SessionChecker::Announced(const std::string& content) const {
  for (const auto& [key, segments] : rx_bytes_) {
    if (key.size == static_cast<int64_t>(content.size()) &&
        Covered(segments, content)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// After the session

void SessionChecker::CheckAfter(int32_t tx_files) {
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
  }
  CheckTree(after);
  const auto whole =
      std::count_if(queued_.begin(), queued_.end(),
                    [](const Tracked& t) { return t.confirmed_whole; });
  if (tx_files > whole) {
    Fail("TxFiles counts " + std::to_string(tx_files) +
         " files sent, but the remote confirmed only " + std::to_string(whole) +
         " after all of their bytes");
  }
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
    if (!Announced(node.content)) {
      Fail("the received file " + rel + " (" +
           std::to_string(node.content.size()) +
           " bytes) is not one the remote sent whole");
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
