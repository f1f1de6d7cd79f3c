/*
 * Drives the calling side of a BinkP session through its handshake and file phase without a
 * network. ScriptedStream parses what the session writes and calls on_frame from inside that same
 * write, so the answers a script pushes are in the input before the session reads again. The
 * fixture gives each test a fresh configuration, directories, file queue and record of status
 * lines. Remote and TakeFiles are ready-made peers, and other tests script their own in a lambda.
 * A test sets on_frame and the session's options first, then runs DoAuthentication and DoTransfers
 * in that order, and judges by frames, counters and files on disk.
 */
#include "binkp/binkp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "binkp/frame_parser.h"
#include "config/base_config.h"
#include "config/ftn_outbound.h"
#include "net/socket.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "support/md5.h"
#include "support/str.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using namespace binkp_format;
using testing::Exists;
using testing::ReadFile;
using testing::SetFileTime;
using testing::TempDir;
using testing::WriteFile;

// One frame as the remote sees it. For a data frame arg holds the payload and cmd is no command
// code, so scripts that may see file data test data before they compare cmd.
struct Frame {
  bool data = false;
  uint8_t cmd = 0;
  std::string arg;
};

// "name size time" of an M_FILE argument.
std::string GotArgs(const std::string& file_arg) {
  // Words count from 1 and the fourth, the offset, is left out: "a.zip 1000 1700000000 0" gives
  // "a.zip 1000 1700000000", the form in which an M_GOT names a file.
  return StrWordGet(1, file_arg, ' ') + " " + StrWordGet(2, file_arg, ' ') +
         " " + StrWordGet(3, file_arg, ' ');
}

// Data frames show their size alone. A command keeps the blank after its name even with an empty
// argument, so an empty address list reads "ADR " with a trailing space.
std::string Describe(const Frame& f) {
  if (f.data) return "DATA " + std::to_string(f.arg.size());
  return BinkCmdName(f.cmd) + " " + f.arg;
}

// A scripted remote over an in-memory stream. Every frame the session writes
// is parsed and handed to on_frame, which may queue the remote's answers.
class ScriptedStream : public TSocketBase {
 public:
  ScriptedStream() : TSocketBase(34816, 34816, -1, -1) {}

  // Runs inside WriteBuf, on the session's own call stack. It must not call back into the session;
  // it pushes answers, which the session finds at its next read.
  std::function<void(const Frame&)> on_frame;
  // Whole frames in the order they left, data frames included. A frame still partly written is not
  // in here yet.
  std::vector<Frame> sent;
  // Counts the writes the stream accepted, not the failed ones, so a test can tell whether several
  // frames shared one write.
  int writes = 0;
  int32_t max_write = 0;  // > 0: each write takes at most this many bytes
  int32_t unsent = 0;     // what the host holds unacknowledged, always
  int32_t max_read = 0;   // > 0: each read gives at most this many bytes

  // Adds to the end of the input whatever the session has read so far, so answers queue up behind
  // each other and may be read together in one go.
  void Push(uint8_t cmd, const std::string& arg) {
    input_ += EncodeCommandFrame(cmd, arg);
  }
  // The length goes into a 16-bit header whose top bit marks commands, so data must stay within
  // 32767 bytes. Empty data gives a bare two-byte header, the frame of length 0 that can close a
  // file.
  void PushData(const std::string& data) {
    uint8_t h[2];
    EncodeDataHeader(static_cast<uint16_t>(data.size()), h);
    input_.append(reinterpret_cast<char*>(h), 2);
    input_ += data;
  }
  // Takes bytes without framing them, for frames that are cut short or carry a code outside the
  // command table.
  void PushRaw(const std::string& bytes) { input_ += bytes; }
  // Once the queued input is read, the connection fails.
  void CloseAfterInput() { closing_ = true; }
  // The write under way ends after the frame just taken, and every later
  // write fails: the remote hung up.
  void CutWritesHere() { cut_ = true; }

  // Leaves data frames out by their flag and not by their code, and keeps the order of sending, so
  // back() is the latest such command.
  std::vector<Frame> SentCommands(uint8_t cmd) const {
    std::vector<Frame> out;
    for (const Frame& f : sent) {
      if (!f.data && f.cmd == cmd) out.push_back(f);
    }
    return out;
  }
  // One list for the whole session, with no mark where a file ends. Frames of length 0 are in it,
  // since tests check the closing ones.
  std::vector<size_t> DataSizes() const {
    std::vector<size_t> out;
    for (const Frame& f : sent) {
      if (f.data) out.push_back(f.arg.size());
    }
    return out;
  }

  bool DataWaiting(std::chrono::milliseconds timeout) override {
    // A closing stream counts as readable even with nothing left, as a hung-up socket does.
    // Without this the session would not call ReadBuf and would meet a time-out instead of the
    // read error.
    if (pos_ < input_.size() || closing_) return true;
    // Stand-in for a quiet line: pause a little so loops do not spin.
    std::this_thread::sleep_for(
        std::min(timeout, std::chrono::milliseconds(5)));
    return pos_ < input_.size();
  }
  // Returns the bytes given, 0 for a quiet line and -1 once the connection has failed. Queued
  // input is handed out in full before the failure shows, so replies sent just before a hang-up
  // can still be read.
  int32_t ReadBuf(void* buffer, int32_t count) override {
    // Cuts reads wherever the limit falls, even between the two bytes of a frame header.
    if (max_read > 0) count = std::min(count, max_read);
    if (pos_ < input_.size()) {
      const size_t n = std::min<size_t>(count, input_.size() - pos_);
      std::memcpy(buffer, input_.data() + pos_, n);
      pos_ += n;
      return static_cast<int32_t>(n);
    }
    if (closing_) {
      // The failure also drops Connected, which is what loops waiting for the end of the
      // connection look at.
      Connected = false;
      return -1;
    }
    return 0;
  }
  // Takes the session's bytes as the remote's parser would. The parser lives across calls, so a
  // frame spread over many short writes still comes out whole, and one large write can yield many
  // frames.
  int32_t WriteBuf(const void* buffer, int32_t count) override {
    // Both flags stay set for good, so after a cut each later write fails too.
    if (!Connected || cut_) {
      Connected = false;
      return -1;
    }
    ++writes;
    if (max_write > 0) count = std::min(count, max_write);
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t used = 0;
    while (used < static_cast<size_t>(count)) {
      // Feed tells how much it took, which may be less than offered when a frame ends in the
      // middle of the write; the loop then offers the rest.
      used += parser_.Feed(p + used, count - used);
      if (parser_.Ready()) {
        // The body is copied out of the parser before Consume lets go of the frame. The script
        // then works on a copy that later bytes cannot change.
        Frame f{parser_.IsData(), parser_.Command(),
                std::string(reinterpret_cast<const char*>(parser_.Body()),
                            parser_.Length())};
        parser_.Consume();
        // Recorded before the script runs, so on_frame already finds the current frame in sent.
        sent.push_back(f);
        if (on_frame) on_frame(f);
        // A short count: the frames behind this one in the same batch are not taken. The session
        // sees a partial write now and a failure at its next one.
        if (cut_) return static_cast<int32_t>(used);
      }
    }
    return count;
  }
  // Goes through WriteBuf so that text is parsed, counted and cut by the same limits.
  int32_t WriteStr(const std::string& text) override {
    return WriteBuf(text.data(), static_cast<int32_t>(text.size()));
  }
  int32_t WaitForData(std::chrono::milliseconds, bool) override { return 1; }
  int32_t UnsentBytes() const override { return unsent; }
  std::unique_ptr<TSocketBase> CreateClient() override { return nullptr; }
  void Disconnect() override { Connected = false; }
  bool Connect(const std::string&, uint16_t, std::chrono::milliseconds,
               const TSocketAbortFunction&) override {
    return true;
  }

 private:
  // Grows and is not trimmed; pos_ marks how far the session has read. A session that follows
  // another needs a stream of its own, because closing_, cut_ and a lost connection do not reset.
  std::string input_;
  size_t pos_ = 0;
  bool closing_ = false;
  bool cut_ = false;
  // Holds the part of a frame that earlier writes delivered.
  FrameParser parser_;
};

// The remote's side of a handshake that goes well.
void GreetAndAccept(ScriptedStream& s, const Frame& f,
                    const std::string& opt = "OPT NR",
                    const std::string& adr = "2:5020/1234@fidonet") {
  // The options go out ahead of the address, so the session knows of a CRAM challenge or a TLS
  // offer by the time it moves on from waiting for the address. Other commands, such as an M_ERR
  // from the session, get no answer here.
  if (f.data) return;
  if (f.cmd == M_ADR) {
    s.Push(M_NUL, "SYS Remote BBS");
    s.Push(M_NUL, opt);
    s.Push(M_ADR, adr);
  } else if (f.cmd == M_PWD) {
    s.Push(M_OK, "secure");
  }
}

// Holds what the tests share: directories under one temporary root, a called node whose address
// matches the one GreetAndAccept presents, and a recorder for status lines. Tests that loop over
// cases mostly make their own stream and queue, since both carry state from one session to the
// next.
class BinkPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // bbsCfg is global, so it is saved here and put back in TearDown; otherwise one test's
    // addresses and directories would leak into the next.
    saved_ = bbsCfg;
    bbsCfg = RecConfig();
    bbsCfg.SystemName = "Test BBS";
    bbsCfg.OperatorName = "Test Sysop";
    bbsCfg.Aka[0] = {2, 5020, 99, 0};
    bbsCfg.AkaDomain[0] = "fidonet";
    bbsCfg.AkaPrimary[0] = true;
    // This second address gets no domain, which is why the greeting shows it as 2:5020/99.1
    // without an @ part.
    bbsCfg.Aka[1] = {2, 5020, 99, 1};
    // These paths end in a slash, and tests append bare file names to them.
    inbound_ = dir_.path() + "in/";
    unsecure_ = dir_.path() + "unsec/";
    out_ = dir_.path() + "out/";
    DirCreate(inbound_);
    DirCreate(unsecure_);
    DirCreate(out_);
    // A session with a password receives into this directory; one without receives into the
    // unsecure one below.
    bbsCfg.InboundDir = inbound_;
    bbsCfg.UnsecureInboundDir = unsecure_;
    bbsCfg.OutboundDir = out_;
    // The address a remote must present. Tests that want another one change node_ before they hand
    // it to a session, which keeps its own copy in EchoNode.
    node_.Address = {2, 5020, 1234, 0};
    node_.Domain = "fidonet";
  }
  void TearDown() override { bbsCfg = saved_; }

  // Makes a session on the shared stream and queue with no password, so its files land in
  // unsecure_ unless the test sets Password before the handshake. The time-out is in seconds and
  // is real time: a script that forgets to answer costs that long.
  std::unique_ptr<TBinkP> Session(uint16_t timeout = 2) {
    auto b = std::make_unique<TBinkP>(nullptr, stream_, queue_, timeout);
    b->EchoNode = node_;
    b->StatusProc = Recorder();
    return b;
  }
  // Records a session's lines: lines_ those shown, failures_ those of them
  // that tell of a failure, all_lines_ the trace too.
  TBinkP::StatusProcType Recorder() {
    // Level 3 is the frame trace; it reaches all_lines_ alone, so tests of visible lines are not
    // upset by it. The closing line is told by its mode and not by its text.
    return [this](void*, uint8_t mode, uint8_t level, const std::string& s) {
      if (level < 3) lines_.push_back(s);
      if (level < 3 && mode == TBinkP::kFailureMode) failures_.push_back(s);
      if (mode == TBinkP::kClosingMode) closing_ = s;
      all_lines_.push_back(s);
    };
  }
  // Compares whole lines. Marks such as |15 are part of a line, so the expected text has to
  // contain them.
  bool Failed(const std::string& line) const {
    return std::find(failures_.begin(), failures_.end(), line) !=
           failures_.end();
  }
  bool Logged(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // For lines whose tail varies, such as read errors; rfind from position 0 matches at the start
  // or not at all.
  bool LoggedPrefix(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string Lines() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Runs a whole session: handshake (must be accepted), then transfers.
  void RunSession(TBinkP& b) {
    // A failed ASSERT leaves this helper, not the test that called it. The transfers are then
    // skipped, but the caller's own checks still run and may fail as a consequence.
    ASSERT_TRUE(b.DoAuthentication()) << Lines();
    b.DoTransfers();
  }
  // Writes the file and returns its full path, but does not queue it: a test still calls Add with
  // the directory and the name apart.
  std::string OutFile(const std::string& name, const std::string& content) {
    WriteFile(out_ + name, content);
    return out_ + name;
  }
  static int64_t MTime(const std::string& path) {
    // Gives -1 for a missing file, so a comparison with a real time fails instead of reading an
    // unset struct.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  std::string FlowFile() const {
    // Creates the directory and not the flow file, so a test may write it or check that it is
    // absent. The path follows from node_ at the time of the call.
    DirCreate(GetFTNOutPath(node_));
    return GetFTNOutPath(node_) + GetFTNFlowName(node_.Address) + ".flo";
  }
  std::vector<std::string> Partials(const std::string& dir) const {
    std::vector<std::string> out;
    // Returns bare names, so callers put the directory in front again.
    for (const DirEntry& e : DirList(dir + "*.wcpart")) out.push_back(e.Name);
    return out;
  }

  RecConfig saved_;
  TempDir dir_;
  std::string inbound_, unsecure_, out_;
  RecEchoMailNode node_;
  ScriptedStream stream_;
  TProtocolQueue queue_;
  std::vector<std::string> lines_;
  std::vector<std::string> failures_;
  std::string closing_;
  std::vector<std::string> all_lines_;
};

// ---------------------------------------------------------------------------
// Frame layer

TEST_F(BinkPTest, FramesLeaveWholeInOrderAndPasswordsStayOutOfTrace) {
  auto b = Session();
  // SendFrame only queues. The first DoFrameCheck then hands the three frames over in a single
  // write, which the writes count of 1 proves.
  b->SendFrame(M_EOB, "");
  b->SendFrame(M_PWD, "secret");
  b->SendFrame(M_ADR, "2:5020/1");
  EXPECT_TRUE(stream_.sent.empty()) << "queued until the stream takes them";
  b->DoFrameCheck();
  ASSERT_EQ(stream_.sent.size(), 3u);
  EXPECT_EQ(stream_.writes, 1);
  EXPECT_EQ(Describe(stream_.sent[1]), "PWD secret");
  // The password went over the wire in full, yet its trace line stops at the command name.
  EXPECT_EQ(all_lines_,
            (std::vector<std::string>{"S: EOB ", "S: PWD", "S: ADR 2:5020/1"}));
  // A short write goes on where it stopped.
  stream_.max_write = 3;
  // With header and code the frame is 1003 bytes, which takes 335 writes of three. The bound of
  // 1000 rounds in the loop below keeps a stuck session from hanging the test.
  const std::string block(1000, 'z');
  b->SendFrame(M_NUL, block);
  b->SendFrame(M_NUL, "after");
  for (int i = 0; i < 1000 && stream_.sent.size() < 5; ++i) b->DoFrameCheck();
  ASSERT_EQ(stream_.sent.size(), 5u);
  EXPECT_EQ(stream_.sent[3].arg, block);
  EXPECT_EQ(Describe(stream_.sent[4]), "NUL after");
  // A reply, which goes ahead of what waits, still waits for the end of a
  // frame that is partly out.
  b->SendFrame(M_NUL, block);
  // One step puts out the first few bytes of the block, so the M_GOT queued next meets a frame
  // that is already under way.
  b->DoFrameCheck();
  b->SendFrame(M_GOT, "in.pkt 5 1700000000");
  for (int i = 0; i < 1000 && stream_.sent.size() < 7; ++i) b->DoFrameCheck();
  ASSERT_EQ(stream_.sent.size(), 7u);
  EXPECT_EQ(stream_.sent[5].arg, block);
  EXPECT_EQ(Describe(stream_.sent[6]), "GOT in.pkt 5 1700000000");
}

// The argument is in seconds and the field in hundredths: 45 becomes 4500, and 0 is taken as 30
// seconds, so 3000.
TEST_F(BinkPTest, TimeOutInHundredths) {
  EXPECT_EQ(TBinkP(nullptr, stream_, queue_, 0).TimeOut, 3000);
  EXPECT_EQ(TBinkP(nullptr, stream_, queue_, 45).TimeOut, 4500);
}

// Three kinds of frame arrive in one go: a known command, a code outside the table and an empty
// data frame. They must come out one at a time, in order.
TEST_F(BinkPTest, ReceivesFramesAndTracesThem) {
  auto b = Session();
  stream_.Push(M_PWD, "hidden");
  // The header 0x8003 is the command bit plus a length of 3: the code byte 12 and the two letters.
  // A code above kLastCommand is still delivered, and traced with "?" for its name.
  stream_.PushRaw(std::string("\x80\x03\x0c", 3) + "hi");  // code 12
  stream_.PushData("");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    b->DoFrameCheck();
    ASSERT_TRUE(b->FrameReady);
    got.push_back(b->RxIsData
                      ? "data " + std::to_string(b->RxLength)
                      : std::to_string(b->RxCommand) + " " + b->GetDataStr());
    b->DoFrameCheck();  // a ready frame blocks further reading
    // Clearing FrameReady is the caller's way of saying the frame has been dealt with; until then
    // DoFrameCheck leaves it in place, as the extra call above shows.
    b->FrameReady = false;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2 hidden", "12 hi", "data 0"}));
  // Two lines for three frames: the data frame leaves no trace line, and the received password is
  // left out just like a sent one.
  EXPECT_EQ(all_lines_, (std::vector<std::string>{"R: PWD", "R: ? hi"}));
}

// Two ways for a frame to stay incomplete: the line goes quiet in the middle, which only the
// time-out can end, or a read fails. Either way no frame becomes ready and the connection counts
// as lost.
TEST_F(BinkPTest, FrameCutShortOrBrokenMarksConnectionLost) {
  {
    auto b = Session(1);
    // The header announces 16 bytes and four arrive, the code and "abc". The explicit length of 3
    // keeps the zero byte in the string, and "abc" stands apart because its letters would
    // otherwise be read as hex digits of the escape before them.
    stream_.PushRaw(std::string("\x80\x10\x00", 3) + "abc");  // 12 bytes short
    // A limit well above the one-second time-out, so a session that does not give up fails the
    // checks instead of looping forever.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stream_.Connected && std::chrono::steady_clock::now() < give_up) {
      b->DoFrameCheck();
    }
    EXPECT_FALSE(b->FrameReady);
    EXPECT_FALSE(stream_.Connected);
    EXPECT_TRUE(Failed("Data frame timeout")) << Lines();
  }
  lines_.clear();
  failures_.clear();
  ScriptedStream broken;
  TBinkP b(nullptr, broken, queue_, 5);
  b.StatusProc = Recorder();
  // A data frame this time, 0x0010 for 16 bytes with three of them present; the report shows that
  // as Size=3/16.
  broken.PushRaw(std::string("\x00\x10", 2) + "abc");
  broken.CloseAfterInput();
  b.DoFrameCheck();
  EXPECT_FALSE(b.FrameReady);
  EXPECT_FALSE(broken.Connected);
  // After a read error both directions are marked done, so nothing further is waited for.
  EXPECT_EQ(b.RxState, TBinkP::RxStates::RxDone);
  EXPECT_EQ(b.TxState, TBinkP::TxStates::TxDone);
  ASSERT_EQ(failures_.size(), 1u);
  // The two lists being equal means the failure was the sole visible line.
  EXPECT_EQ(lines_, failures_);
  EXPECT_EQ(lines_[0].rfind("Error receiving data (Msg=", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find("Size=3/16) (Res=-1)"), std::string::npos)
      << lines_[0];
}

// ---------------------------------------------------------------------------
// Handshake

TEST_F(BinkPTest, GreetingWithoutPasswordIsUnsecured) {
  // With no Password set, the session sends "-" in its place, marks itself Unsecured and picks the
  // unsecure directory.
  auto b = Session();
  stream_.on_frame = [&](const Frame& f) { GreetAndAccept(stream_, f); };
  ASSERT_TRUE(b->DoAuthentication()) << Lines();
  // Guards the indexing below: five M_NUL lines, the address and the password make seven frames.
  ASSERT_GE(stream_.sent.size(), 7u);
  EXPECT_EQ(Describe(stream_.sent[0]), "NUL SYS Test BBS");
  EXPECT_EQ(Describe(stream_.sent[1]), "NUL ZYZ Test Sysop");
  EXPECT_EQ(stream_.sent[2].arg.rfind("TIME ", 0), 0u);
  // The clock and the time zone vary, so only the shape of the line is checked.
  EXPECT_TRUE(std::regex_match(
      stream_.sent[2].arg,
      std::regex("TIME [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                 "\\d\\d:\\d\\d:\\d\\d [+-]?\\d{4}")))
      << stream_.sent[2].arg;
  EXPECT_EQ(Describe(stream_.sent[3]), "NUL VER Velmor/1.12A45 binkp/1.0");
  EXPECT_EQ(Describe(stream_.sent[4]),
            "NUL BUILD 2020/02/18 23:58:15 macOS/64");
  // A point of 0 is left out and the domain appears where one is configured, so the two addresses
  // come out in different forms.
  EXPECT_EQ(Describe(stream_.sent[5]), "ADR 2:5020/99@fidonet 2:5020/99.1");
  EXPECT_EQ(Describe(stream_.sent[6]), "PWD -");
  EXPECT_TRUE(b->Unsecured);
  EXPECT_EQ(b->ReceiveDir, unsecure_);
  // The remote's SYS keyword becomes the label System, and |15 is a mark inside the line.
  EXPECT_TRUE(Logged("System|15 Remote BBS")) << Lines();
}

TEST_F(BinkPTest, RemoteThatOpensWithItsAddress) {
  // The script answers nothing but M_PWD, so this early address is the one the session gets. It
  // must still send its greeting first, and must not wait for a second address.
  stream_.Push(M_ADR, "2:5020/1234");  // there before anything of ours
  stream_.on_frame = [&](const Frame& f) {
    if (!f.data && f.cmd == M_PWD) stream_.Push(M_OK, "");
  };
  auto b = Session(1);
  EXPECT_TRUE(b->DoAuthentication()) << Lines();
  ASSERT_FALSE(stream_.sent.empty());
  EXPECT_EQ(Describe(stream_.sent[0]), "NUL SYS Test BBS");
}

// A challenge is used when UseCRAM is on and the remote offered one. Otherwise the plain password
// goes out, unless ForceCRAM is on, in which case the handshake ends with an M_ERR. An empty
// password counts as "-" in the digest as well.
TEST_F(BinkPTest, PasswordPlainOrCram) {
  const std::string challenge = "f0a1b2c3d4e5f60718293a4b5c6d7e8f";
  struct Case {
    const char* what;
    std::string password;
    bool use_cram;
    bool force_cram;
    std::string opt;
    bool accepted;
    std::string sent;  // the M_PWD or M_ERR text
  } const cases[] = {
      {"plain", "pw", false, false, "OPT NR CRAM-MD5-" + challenge, true,
       "PWD pw"},
      {"cram", "pw", true, false, "OPT NR CRAM-MD5-" + challenge, true,
       "PWD CRAM-MD5-" +
           Digest2String(HMAC_MD5(String2Digest(challenge), "pw"))},
      {"cram, no password", "", true, false, "OPT CRAM-MD5-" + challenge, true,
       "PWD CRAM-MD5-" +
           Digest2String(HMAC_MD5(String2Digest(challenge), "-"))},
      {"no challenge", "pw", true, false, "OPT NR", true, "PWD pw"},
      {"forced, no challenge", "pw", true, true, "OPT NR", false,
       "ERR Required CRAM-MD5 authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) { GreetAndAccept(s, f, c.opt); };
    TBinkP b(nullptr, s, queue_, 2);
    b.EchoNode = node_;
    b.Password = c.password;
    b.UseCRAM = c.use_cram;
    b.ForceCRAM = c.force_cram;
    failures_.clear();
    b.StatusProc = Recorder();
    EXPECT_EQ(b.DoAuthentication(), c.accepted);
    // An accepted handshake leaves no failure line at all, and the refused one leaves exactly this
    // reason.
    EXPECT_EQ(failures_, c.accepted
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{
                                   "Remote offered no CRAM-MD5 challenge; the "
                                   "link requires one"});
    ASSERT_GE(s.sent.size(), 7u);
    // Index 6 is the frame after the five M_NUL lines and the address: the password, or the M_ERR
    // that takes its place.
    EXPECT_EQ(Describe(s.sent[6]), c.sent);
    // The directory follows from whether a password is set, even in the case where the handshake
    // is refused.
    EXPECT_EQ(b.ReceiveDir, c.password.empty() ? unsecure_ : inbound_);
  }
}

// A missing domain and a point of .0 still match, and the called address may stand anywhere in the
// list. A different point, a longer node number or a trailing letter does not match, so the
// comparison works on parsed words and not on prefixes.
TEST_F(BinkPTest, RemoteMustPresentCalledAddress) {
  struct Case {
    std::string adr;
    bool accepted;
  } const cases[] = {
      {"2:5020/1234@fidonet", true},
      {"2:5020/1234", true},
      {"2:5020/1234.0@fidonet", true},
      {"1:1/1@fidonet   2:5020/1234@fidonet", true},  // runs of spaces
      {"2:5020/1234.5@fidonet", false},
      {"2:5020/12345", false},
      {"", false},
      {"2:5020/1234x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adr);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) { GreetAndAccept(s, f, "OPT NR", c.adr); };
    TBinkP b(nullptr, s, queue_, 2);
    b.EchoNode = node_;
    b.Password = "pw";
    std::vector<std::string> lines;
    b.StatusProc = [&](void*, uint8_t, uint8_t level, const std::string& t) {
      if (level < 3) lines.push_back(t);
    };
    EXPECT_EQ(b.DoAuthentication(), c.accepted);
    // The address is checked before the password leaves, so a remote with the wrong address sees
    // an M_ERR and no M_PWD.
    EXPECT_EQ(s.SentCommands(M_PWD).size(), c.accepted ? 1u : 0u)
        << "no password goes to a stranger";
    if (!c.accepted) {
      ASSERT_EQ(s.SentCommands(M_ERR).size(), 1u);
      EXPECT_EQ(s.SentCommands(M_ERR)[0].arg, "Address mismatch");
      EXPECT_EQ(lines.back(),
                "Remote did not present 2:5020/1234; it presented " + c.adr);
    }
  }
  // A point is compared with its point; control characters do not reach the
  // log.
  node_.Address.Point = 7;
  ScriptedStream s;
  s.on_frame = [&](const Frame& f) {
    // The escape sequence is glued to an otherwise matching address. The word no longer parses as
    // an address, so it is refused, and the log shows the control byte as "?".
    GreetAndAccept(s, f, "OPT NR", "2:5020/1234.7\x1b[2J");
  };
  // This session is not run; it merely lends its recorder to b2, which talks to the stream s.
  auto b = Session();
  TBinkP b2(nullptr, s, queue_, 2);
  b2.EchoNode = node_;
  b2.StatusProc = b->StatusProc;
  EXPECT_FALSE(b2.DoAuthentication());
  EXPECT_EQ(
      lines_.back(),
      "Remote did not present 2:5020/1234.7; it presented 2:5020/1234.7?[2J");
}

// Each remote ends the handshake its own way, and the last level-1 line must give the reason in
// failure mode. Text from the remote is shown with control bytes turned into "?", as the bell in
// the busy message shows.
TEST_F(BinkPTest, RefusedHandshakes) {
  struct Case {
    const char* what;
    std::function<void(ScriptedStream&, const Frame&)> remote;
    std::string report;  // the last level-1 line
  } const cases[] = {
      {"busy",
       [](ScriptedStream& s, const Frame& f) {
         if (f.cmd == M_ADR) s.Push(M_BSY, "Too many\x07 servers");
       },
       "Remote system is BUSY (Too many? servers)"},
      {"error instead of address",
       [](ScriptedStream& s, const Frame& f) {
         if (f.cmd == M_ADR) s.Push(M_ERR, "go away");
       },
       "Remote error: go away"},
      {"error instead of OK",
       [](ScriptedStream& s, const Frame& f) {
         if (f.cmd == M_ADR) s.Push(M_ADR, "2:5020/1234");
         if (f.cmd == M_PWD) s.Push(M_ERR, "Bad password");
       },
       "Remote error: Bad password"},
      {"silence", [](ScriptedStream&, const Frame&) {}, "Session timeout"},
      {"hang-up",
       [](ScriptedStream& s, const Frame& f) {
         if (f.cmd == M_ADR) s.CloseAfterInput();
       },
       "Connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) { c.remote(s, f); };
    TBinkP b(nullptr, s, queue_, 1);
    b.EchoNode = node_;
    std::vector<std::string> lines;
    uint8_t last_mode = 0;
    b.StatusProc = [&](void*, uint8_t mode, uint8_t level,
                       const std::string& t) {
      // Level 2 notices are dropped so that the last line kept is the reason itself.
      if (level != 1) return;
      lines.push_back(t);
      last_mode = mode;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.DoAuthentication());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.report);
    EXPECT_EQ(last_mode, TBinkP::kFailureMode);
    // The time-out is one second, so 900 ms separates a refusal acted on at once from one that was
    // merely waited out. Silence is the one case that has to wait.
    if (c.report != "Session timeout") {
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(900))
          << "a refusal ends the handshake at once";
    }
  }
}

// CryptLoaded stays false throughout. Mode 0 ignores the offer, mode 1 notes the missing library
// and goes on in plain text, and mode 2 refuses with an M_ERR whose text depends on whether the
// remote offered TLS.
TEST_F(BinkPTest, TlsChoiceWithoutLibrary) {
  struct Case {
    uint8_t ssl_mode;
    const char* opt;
    bool accepted;
    const char* report;  // empty: no TLS line
    const char* error;   // M_ERR sent, empty for none
  } const cases[] = {
      {0, "OPT CRAM-MD5-00ff TLS", true, "", ""},
      {1, "OPT TLS", true, "SSL ignored; Cryptlib missing", ""},
      {1, "OPT NR", true, "", ""},
      {2, "OPT TLS", false, "Cryptlib missing",
       "Client not configured properly for SSL"},
      {2, "OPT NR", false, "Server does not have SSL", "Client requires SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ssl_mode) + " " + c.opt);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) { GreetAndAccept(s, f, c.opt); };
    TBinkP b(nullptr, s, queue_, 2);
    b.EchoNode = node_;
    b.SSLMode = c.ssl_mode;
    std::vector<std::string> lines;
    b.StatusProc = [&](void*, uint8_t, uint8_t level, const std::string& t) {
      if (level < 3 && t.find("SSL") != std::string::npos) lines.push_back(t);
      // Takes the lines that name the library but not SSL; the second condition keeps a line with
      // both words from being counted twice.
      if (level < 3 && t.find("Cryptlib") != std::string::npos &&
          t.find("SSL") == std::string::npos) {
        lines.push_back(t);
      }
    };
    EXPECT_EQ(b.DoAuthentication(), c.accepted);
    // In mode 0 the offer is not even noted, so RemoteTLS stays false although the first case
    // contains it.
    EXPECT_EQ(b.RemoteTLS, c.ssl_mode != 0 && std::string(c.opt).find("TLS") !=
                                                  std::string::npos);
    EXPECT_FALSE(b.TLSActive);
    if (std::string(c.report).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.report);
    }
    const auto errors = s.SentCommands(M_ERR);
    EXPECT_EQ(errors.empty() ? "" : errors[0].arg, c.error);
  }
}

// With the library present, the session asks with an M_NUL "TLS", waits for the same from the
// remote and then calls StartTLS. Its result becomes TLSActive, and in mode 2 a failure ends the
// handshake before a password goes out.
TEST_F(BinkPTest, TlsSwitchGoesThroughTheHook) {
  for (bool works : {true, false}) {
    SCOPED_TRACE(works);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) {
      if (f.cmd == M_NUL && f.arg == "TLS") s.Push(M_NUL, "TLS");
      GreetAndAccept(s, f, "OPT TLS CRAM-MD5-00ff");
    };
    TBinkP b(nullptr, s, queue_, 2);
    b.EchoNode = node_;
    b.SSLMode = 2;
    b.CryptLoaded = true;
    int calls = 0;
    b.StartTLS = [&] {
      ++calls;
      return works;
    };
    EXPECT_EQ(b.DoAuthentication(), works);
    // One call in both rounds: a failed switch is not tried again.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.TLSActive, works);
    EXPECT_EQ(s.SentCommands(M_PWD).size(), works ? 1u : 0u);
  }
}

// With SameDomainOnly the address list holds just the addresses of the node's domain. ALPHA
// matches the configured Alpha, so case does not count, and the configured spelling is what goes
// out.
TEST_F(BinkPTest, AddressListAndInfoLines) {
  bbsCfg.Aka[2] = {1, 2, 3, 0};
  bbsCfg.AkaDomain[2] = "Alpha";
  auto b = Session();
  b->SameDomainOnly = true;
  b->NodeDomain = "ALPHA";
  stream_.on_frame = [&](const Frame& f) {
    if (f.cmd != M_ADR) return GreetAndAccept(stream_, f);
    // Known keywords turn into labels (Mailer, SysOp, Location). TIME and the line without a space
    // are shown whole under Info, with the keyword kept.
    stream_.Push(M_NUL, "VERSION binkd/1.1a binkp/1.1");
    stream_.Push(M_NUL, "ZYZ Jo\x1b[31m Sysop");
    stream_.Push(M_NUL, "LOC Somewhere");
    stream_.Push(M_NUL, "TIME Mon, 01 Jan 2024 00:00:00 +0000");
    stream_.Push(M_NUL, "NOSPACE");
    GreetAndAccept(stream_, f);
  };
  ASSERT_TRUE(b->DoAuthentication());
  EXPECT_EQ(Describe(stream_.sent[5]), "ADR 1:2/3@Alpha");
  for (const char* line :
       {"Mailer|15 binkd/1.1a binkp/1.1", "SysOp|15 Jo?[31m Sysop",
        "Location|15 Somewhere", "Info|15 TIME Mon, 01 Jan 2024 00:00:00 +0000",
        "Info|15 NOSPACE"}) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << Lines();
  }
  // No slot of the node's domain: an empty address list.
  ScriptedStream s;
  // The stream stays silent, so this handshake runs into its one-second time-out. Just the address
  // frame matters: it is still sent, with an empty argument.
  TBinkP b2(nullptr, s, queue_, 1);
  b2.SameDomainOnly = true;
  b2.NodeDomain = "othernet";
  b2.DoAuthentication();
  EXPECT_EQ(Describe(s.sent[5]), "ADR ");
}

// ---------------------------------------------------------------------------
// File phase

// A remote that accepts the handshake, sends `files` (name, content, time),
// and confirms what it receives as binkd does: M_GOT as soon as it holds
// the announced size.
struct RemoteFile {
  // Unescaped; it is escaped when announced, so a name may contain blanks.
  std::string name;
  std::string content;
  // In seconds since 1970, compared with the modification time of the stored file.
  int64_t time;
};

// A complete peer, called with each frame the session writes. It sends its own files one by one,
// the next only after our reply to the last, and takes ours at the same time. Its M_EOB comes
// after the final reply, so a session that leaves a file unanswered does not see it and runs into
// the time-out.
class Remote {
 public:
  Remote(ScriptedStream& s, std::vector<RemoteFile> files)
      : s_(s), files_(std::move(files)) {}

  // Keyed by the name word as announced, so an escaped name stays escaped here.
  std::map<std::string, std::string> received;
  std::vector<std::string> replies;  // our GOT/GET/SKIP frames, in order
  bool nr_mode = false;              // announce files with offset -1
  bool got_at_once = false;          // answer every M_FILE with M_GOT
  bool got_after_short = false;      // confirm only after a short frame
  bool skip_all = false;             // answer every M_FILE with M_SKIP
  int64_t get_offset = -1;           // answer the first M_FILE with M_GET
  std::function<void(const Frame&)> extra;

  void operator()(const Frame& f) {
    if (extra) extra(f);
    if (f.data) return OnData(f);
    switch (f.cmd) {
      case M_ADR:
        s_.Push(M_NUL, "OPT NR");
        s_.Push(M_ADR, "2:5020/1234@fidonet");
        return;
      case M_PWD:
        // The first file follows the M_OK straight away, so the session may read both at once and
        // has to keep what belongs to the file phase.
        s_.Push(M_OK, "secure");
        SendNext();
        return;
      case M_FILE:
        return OnFile(f.arg);
      case M_GOT:
      // A stored and a refused file are alike here: either reply settles the file and brings on
      // the next one.
      case M_SKIP:
        replies.push_back(Describe(f));
        SendNext();
        return;
      case M_GET: {
        replies.push_back(Describe(f));
        // next_ already points past the file under way, so the one asked for is the entry before
        // it.
        const RemoteFile& rf = files_[next_ - 1];
        const int64_t off = std::stoll(StrWordGet(4, f.arg, ' '));
        // The second M_FILE with the offset tells the session where the resumed data starts.
        // Without nr_mode the whole content is already in the input behind the first announcement,
        // and the session has to pass over it until this frame comes.
        s_.Push(M_FILE, EscapeFilename(rf.name) + " " +
                            std::to_string(rf.content.size()) + " " +
                            std::to_string(rf.time) + " " +
                            std::to_string(off));
        PushContent(rf.content.substr(off));
        return;
      }
      default:
        return;
    }
  }

 private:
  void SendNext() {
    if (next_ >= files_.size()) {
      // More replies than files must not produce a second M_EOB.
      if (!eob_sent_) s_.Push(M_EOB, "");
      eob_sent_ = true;
      return;
    }
    const RemoteFile& rf = files_[next_++];
    // Offset -1 announces the file without data: the content follows once the session has sent
    // M_GET.
    s_.Push(M_FILE, EscapeFilename(rf.name) + " " +
                        std::to_string(rf.content.size()) + " " +
                        std::to_string(rf.time) + (nr_mode ? " -1" : " 0"));
    if (!nr_mode) PushContent(rf.content);
  }
  void PushContent(const std::string& content) {
    // Cuts the content into frames of up to 4096 bytes, so 50000 bytes make twelve full frames and
    // one of 848. No empty frame follows a multiple of 4096; just a file without content gets one.
    for (size_t i = 0; i < content.size(); i += 4096) {
      s_.PushData(content.substr(i, 4096));
    }
    if (content.empty()) s_.PushData("");
  }
  void OnFile(const std::string& arg) {
    cur_name_ = StrWordGet(1, arg, ' ');
    cur_size_ = std::stoll(StrWordGet(2, arg, ' '));
    const std::string rest = cur_name_ + " " + StrWordGet(2, arg, ' ') + " " +
                             StrWordGet(3, arg, ' ');
    cur_args_ = rest;
    const int64_t off = std::stoll(StrWordGet(4, arg, ' '));
    if (got_at_once) return s_.Push(M_GOT, rest);
    if (skip_all) return s_.Push(M_SKIP, rest);
    // Asks for the resume once. Clearing get_offset lets the new announcement through, and
    // waiting_get_ makes OnData drop the blocks still arriving from the first one.
    if (off == 0 && get_offset >= 0) {
      s_.Push(M_GET, rest + " " + std::to_string(get_offset));
      waiting_get_ = true;
      get_offset = -1;
      return;
    }
    if (off == -1) {
      s_.Push(M_GET, rest + " 0");
      waiting_get_ = true;
      return;
    }
    waiting_get_ = false;
    cur_ = received[cur_name_];
    // The part before the offset is filled with "?" so that the size check works from the start of
    // the file. With offset 30000 in a file of 1048576 bytes, 1018576 more complete it.
    cur_.resize(off, '?');  // as if it held that much from before
    // An empty file is complete as soon as it is announced, so its M_GOT goes out before its
    // closing data frame has arrived.
    if (cur_size_ == static_cast<int64_t>(cur_.size()) && !got_after_short) {
      Confirm();
    }
  }
  void OnData(const Frame& f) {
    // Confirm clears the name, so the closing empty frame of a file already confirmed ends here
    // and does not confirm it twice.
    if (waiting_get_ || cur_name_.empty()) return;
    cur_ += f.arg;
    // A full block of 16384 may not be the last, so this remote waits for a shorter one, be it
    // empty. That holds for the default block size alone.
    if (got_after_short && f.arg.size() == 16384) return;
    if (static_cast<int64_t>(cur_.size()) == cur_size_) Confirm();
  }
  void Confirm() {
    received[cur_name_] = cur_;
    s_.Push(M_GOT, cur_args_);
    cur_name_.clear();
  }

  ScriptedStream& s_;
  std::vector<RemoteFile> files_;
  size_t next_ = 0;
  bool eob_sent_ = false;
  bool waiting_get_ = false;
  std::string cur_name_;
  std::string cur_args_;  // "name size time" of the file being received
  int64_t cur_size_ = 0;
  std::string cur_;
};

// Even with nothing to send, the queue size and exactly one M_EOB go out. In the closing line |150
// is the mark |15 followed by the count 0.
TEST_F(BinkPTest, NothingEitherWay) {
  Remote remote(stream_, {});
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  RunSession(*b);
  EXPECT_EQ(stream_.SentCommands(M_NUL).back().arg, "QSIZE 0 files 0 bytes");
  EXPECT_EQ(stream_.SentCommands(M_EOB).size(), 1u);
  EXPECT_EQ(lines_.back(),
            "Session ended |08(|150 |07sent|08, |150 |07rcvd|08, |150 "
            "|07skip|08)");
  EXPECT_EQ(closing_, lines_.back());
}

TEST_F(BinkPTest, SendsFilesInBlocksAndCleansUp) {
  const std::string flo = FlowFile();
  // A multiple of the data sent in one write: its last block goes in a
  // write of its own, with the closing empty frame still to come.
  const std::string exact = OutFile("exact.zip", std::string(131072, 'e'));
  // One byte over a block, so this file ends with a one-byte frame and needs no empty one.
  const std::string more = OutFile("more.zip", std::string(16385, 'm'));
  const std::string empty = OutFile("empty.tic", "");
  const std::string small = OutFile("0000aaaa.out", "pkt");
  // The fourth file is queued without a line here: being delivered erases it all the same.
  WriteFile(flo, "^" + exact + "\n#" + more + "\n~" + empty + "\n");
  node_.Address = {2, 5020, 1234, 0};
  // Fixes the time that the M_FILE text checked below must carry.
  SetFileTime(exact, 1700000000);
  const int64_t exact_time = 1700000000;
  queue_.Add(true, out_, "exact.zip", "");
  queue_.Add(true, out_, "more.zip", "");
  queue_.Add(true, out_, "empty.tic", "");
  // The last argument is the name the remote gets to see; the file on disk keeps its own until it
  // is erased.
  queue_.Add(true, out_, "0000aaaa.out", "12345678.pkt");
  Remote remote(stream_, {});
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  std::vector<std::string> ends;
  b->FileEventProc = [&](const BinkPFileEvent& e) {
    ASSERT_TRUE(e.sending);
    if (e.kind == BinkPFileEvent::Kind::kProgress) return;
    ends.push_back(
        e.file.name + " " + std::to_string(e.file.bytes) + "/" +
        std::to_string(e.file.total) +
        (e.outcome == BinkPFileEvent::Outcome::kDone ? " done" : " other"));
  };
  RunSession(*b);
  EXPECT_EQ(ends,
            (std::vector<std::string>{
                "exact.zip 131072/131072 done", "more.zip 16385/16385 done",
                "empty.tic 0/0 done", "12345678.pkt 3/3 done"}));
  EXPECT_EQ(remote.received["exact.zip"], std::string(131072, 'e'));
  EXPECT_EQ(remote.received["more.zip"], std::string(16385, 'm'));
  EXPECT_EQ(remote.received["empty.tic"], "");
  EXPECT_EQ(remote.received["12345678.pkt"], "pkt");
  // The remote confirms "exact" before its closing empty frame: still sent.
  EXPECT_EQ(b->TxFiles, 4);
  EXPECT_EQ(b->SkipCount, 0);
  // Counted per file in whole kilobytes, rounded down, but a file with any content counts at least
  // 1: 131072 bytes give 128, 16385 give 16, none give 0 and 3 give 1.
  EXPECT_EQ(b->TxKB, 128 + 16 + 0 + 1);
  EXPECT_EQ(failures_, std::vector<std::string>{}) << "a session going well";
  for (const std::string& p : {exact, more, empty, small}) {
    EXPECT_FALSE(Exists(p)) << p;
  }
  // The sum of 131072, 16385, 0 and 3 bytes.
  EXPECT_EQ(stream_.SentCommands(M_NUL).back().arg,
            "QSIZE 4 files 147,460 bytes");
  EXPECT_TRUE(Logged("Sending|08: |15more.zip |08(|1516,385 |07bytes|08)"));
  const auto files = stream_.SentCommands(M_FILE);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].arg,
            "exact.zip 131072 " + std::to_string(exact_time) + " 0");
  EXPECT_FALSE(Exists(flo)) << "every line struck, so the flow file went";
  // A file of a multiple of the block size, and an empty one, end with a
  // data frame of length 0.
  std::vector<size_t> sizes(8, 16384);
  // After the eight blocks of exact.zip comes its empty frame, then 16384 and 1 for more.zip, 0
  // for empty.tic and 3 for the packet.
  sizes.insert(sizes.end(), {0, 16384, 1, 0, 3});
  EXPECT_EQ(stream_.DataSizes(), sizes);
}

TEST_F(BinkPTest, ProgressOfASentFileCountsWhatTheRemoteTook) {
  // The stream takes 1,000 bytes a write, and its host always holds the
  // last 30,000 unacknowledged.
  OutFile("big.zip", std::string(100000, 'b'));
  queue_.Add(true, out_, "big.zip", "");
  stream_.max_write = 1000;
  stream_.unsent = 30000;
  Remote remote(stream_, {});
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  // No pause between reports, so each chance to tell progress is used and the series is dense
  // enough to check.
  b->ProgressEvery = std::chrono::milliseconds(0);
  std::vector<int64_t> told;
  b->FileEventProc = [&](const BinkPFileEvent& e) {
    if (e.kind == BinkPFileEvent::Kind::kProgress) told.push_back(e.file.bytes);
  };
  RunSession(*b);
  ASSERT_EQ(remote.received["big.zip"].size(), 100000u);
  // Nothing while the host holds all that went, and never what it holds
  // (the file's tail and the few bytes of M_EOB after it) nor what waits in
  // the session's own output.
  ASSERT_GT(told.size(), 5u);
  EXPECT_EQ(told.front(), 0);
  // Progress must not run backwards, even though it is worked out from two moving amounts: what
  // was written and what is still unacknowledged.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // Of 100000 bytes the last 30000 stay unacknowledged, which leaves 70000; the ten on top allow
  // for the few bytes that follow the file.
  EXPECT_LT(told.back(), 70010);
  EXPECT_GT(told.back(), 50000);
}

TEST_F(BinkPTest, ClosingEmptyFramesForRemoteThatWaitsForThem) {
  OutFile("exact.zip", std::string(16384, 'e'));
  OutFile("empty.tic", "");
  queue_.Add(true, out_, "exact.zip", "");
  queue_.Add(true, out_, "empty.tic", "");
  Remote remote(stream_, {});
  remote.got_after_short = true;
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  RunSession(*b);
  // This remote confirms after a frame shorter than a block. The first 0 closes the full block and
  // the second is the whole of the empty file; without them neither would be confirmed.
  EXPECT_EQ(stream_.DataSizes(), (std::vector<size_t>{16384, 0, 0}));
  EXPECT_EQ(b->TxFiles, 2);
  EXPECT_EQ(b->SkipCount, 0);
}

// A file of 32770 bytes shows the size in use: 0 acts as 16384 and leaves 2 bytes, 40000 is cut to
// 32767 and leaves 3, and 1000 gives 32 blocks and a rest of 770.
TEST_F(BinkPTest, BlockSizeIsClamped) {
  struct Case {
    uint16_t block;
    std::vector<size_t> sizes;
  } const cases[] = {
      {0, {16384, 16384, 2}},
      {40000, {32767, 3}},
      {1000, std::vector<size_t>(32, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    ScriptedStream s;
    TProtocolQueue q;
    // Written anew for each case, because the confirmed delivery before it erased the file.
    OutFile("f.bin", std::string(32770, 'x'));
    q.Add(true, out_, "f.bin", "");
    Remote remote(s, {});
    s.on_frame = [&](const Frame& f) { remote(f); };
    TBinkP b(nullptr, s, q, 2);
    b.EchoNode = node_;
    b.BlockSize = c.block;
    ASSERT_TRUE(b.DoAuthentication());
    b.DoTransfers();
    std::vector<size_t> want = c.sizes;
    if (c.block == 1000) want.push_back(770);
    EXPECT_EQ(s.DataSizes(), want);
    EXPECT_EQ(b.TxFiles, 1);
  }
}

// An early M_GOT means the remote had the file: it is erased but counts as skipped, not as sent.
// M_SKIP leaves it queued on disk. M_GET restarts it at the offset under a second M_FILE.
TEST_F(BinkPTest, RemoteRepliesWhileSending) {
  struct Case {
    const char* what;
    std::function<void(Remote&)> setup;
    bool file_stays;
    int tx_files;
    int skips;
    const char* report;
  } const cases[] = {
      {"has it already", [](Remote& r) { r.got_at_once = true; }, false, 0, 1,
       "Remote already has file"},
      {"skips it", [](Remote& r) { r.skip_all = true; }, true, 0, 1, nullptr},
      {"resumes at 30000", [](Remote& r) { r.get_offset = 30000; }, false, 1, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStream s;
    TProtocolQueue q;
    // More than goes out at once, so that a reply comes in mid-file.
    std::string content;
    // The letters repeat every 26 bytes, and 30000 is no multiple of that (the remainder is 22),
    // so data sent from the wrong offset would not match.
    for (int i = 0; i < (1 << 20); ++i)
      content += static_cast<char>('a' + i % 26);
    const std::string path = OutFile("big.zip", content);
    WriteFile(FlowFile(), "^" + path + "\n");
    q.Add(true, out_, "big.zip", "");
    Remote remote(s, {});
    c.setup(remote);
    s.on_frame = [&](const Frame& f) { remote(f); };
    TBinkP b(nullptr, s, q, 2);
    b.EchoNode = node_;
    lines_.clear();
    failures_.clear();
    b.StatusProc = Recorder();
    ASSERT_TRUE(b.DoAuthentication());
    b.DoTransfers();
    EXPECT_EQ(Exists(path), c.file_stays);
    EXPECT_EQ(b.TxFiles, c.tx_files);
    EXPECT_EQ(b.SkipCount, c.skips);
    if (c.report) {
      EXPECT_TRUE(Logged(c.report)) << Lines();
    }
    if (std::string(c.what) == "resumes at 30000") {
      const auto files = s.SentCommands(M_FILE);
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(StrWordGet(4, files[1].arg, ' '), "30000");
      // The first 30000 bytes at the remote are filler, so only the part sent after the resume is
      // compared.
      EXPECT_EQ(remote.received["big.zip"].substr(30000),
                content.substr(30000));
    }
  }
}

// A remote that accepts the handshake, takes our files and calls
// `on_complete` with the "name size time" of each file whose bytes it all
// holds, in order, for the case to answer as it likes.
void TakeFiles(ScriptedStream& s,
               const std::function<void(const std::string&)>& on_complete) {
  // Shared because the lambda outlives this call inside the stream. It holds the key of the
  // current file and the bytes still to come.
  auto current = std::make_shared<std::pair<std::string, int64_t>>();
  s.on_frame = [&s, on_complete, current](const Frame& f) {
    if (f.data) {
      current->second -= static_cast<int64_t>(f.arg.size());
      // Zero bytes left would hold again for a closing empty frame, so that one is excluded. An
      // empty file is therefore not reported at all.
      if (current->second == 0 && !f.arg.empty()) on_complete(current->first);
      return;
    }
    if (f.cmd == M_ADR) s.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) s.Push(M_OK, "");
    if (f.cmd == M_FILE) {
      *current = {GotArgs(f.arg), std::stoll(StrWordGet(2, f.arg, ' '))};
    }
  };
}

// A reply must match name, size and time of a file in flight. Any mismatch, and a second M_GOT for
// a settled file, is reported and changes nothing: file, flow line and counters stay as they were.
// Replies may come in another order than the files went out.
TEST_F(BinkPTest, RepliesSettleOnlyTheFileTheyName) {
  const int64_t t = 1700000000;
  // The blank in the name travels as \20. One case answers with \x20 instead, which has to match
  // the same file.
  const std::string a = "a\\20b.zip 1000 " + std::to_string(t);
  const std::string b = "b.zip 2000 " + std::to_string(t);
  struct Case {
    const char* what;
    // The remote's answer once it holds all of "a b.zip", and of b.zip.
    std::vector<std::pair<uint8_t, std::string>> after_a, after_b;
    bool a_sent, b_sent;
    int tx_files;
    const char* ignored;  // the report of the reply not taken
  } const cases[] = {
      {"a repeated M_GOT",
       {{M_GOT, a}, {M_GOT, a}},
       {},
       true,
       false,
       1,
       "Ignoring M_GOT for a file not in flight: a\\20b.zip 1000 1700000000"},
      {"an M_GOT for a file never sent",
       {{M_GOT, "c.zip 1000 1700000000"}},
       {},
       false,
       false,
       0,
       "Ignoring M_GOT for a file not in flight: c.zip 1000 1700000000"},
      {"an M_GOT of another size",
       {{M_GOT, "a\\20b.zip 999 1700000000"}},
       {},
       false,
       false,
       0,
       "Ignoring M_GOT for a file not in flight: a\\20b.zip 999 1700000000"},
      {"an M_GOT of another time",
       {{M_GOT, "a\\20b.zip 1000 1700000001"}},
       {},
       false,
       false,
       0,
       "Ignoring M_GOT for a file not in flight: a\\20b.zip 1000 1700000001"},
      {"an M_GOT without size and time",
       {{M_GOT, "a\\20b.zip"}},
       {},
       false,
       false,
       0,
       "Ignoring M_GOT for a file not in flight: a\\20b.zip"},
      {"a stray M_SKIP before the real replies, escaped as binkd does",
       {{M_SKIP, "c.zip 1 2"}, {M_GOT, "a\\x20b.zip 1000 1700000000"}},
       {{M_GOT, b}, {M_EOB, ""}},
       true,
       true,
       2,
       "Ignoring M_SKIP for a file not in flight: c.zip 1 2"},
      {"an M_GET for a file never sent",
       {{M_GET, "c.zip 1000 1700000000 0"}},
       {},
       false,
       false,
       0,
       "Ignoring M_GET for a file not in flight: c.zip 1000 1700000000 0"},
      {"confirmations out of order",
       {},
       {{M_GOT, b}, {M_GOT, a}, {M_EOB, ""}},
       true,
       true,
       2,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    const std::string path_a = out.path() + "a b.zip";
    const std::string path_b = out.path() + "b.zip";
    WriteFile(path_a, std::string(1000, 'a'));
    WriteFile(path_b, std::string(2000, 'b'));
    SetFileTime(path_a, t);
    SetFileTime(path_b, t);
    const std::string flow = "^" + path_a + "\n^" + path_b + "\n";
    WriteFile(FlowFile(), flow);
    ScriptedStream s;
    TProtocolQueue q;
    q.Add(true, out.path(), "a b.zip", "");
    q.Add(true, out.path(), "b.zip", "");
    TakeFiles(s, [&](const std::string& file) {
      // The key tells the two files apart, so each list of replies is sent when its own file is
      // complete and not before.
      for (const auto& [cmd, arg] : file == a ? c.after_a : c.after_b) {
        s.Push(cmd, arg);
      }
      // A remote that says nothing more ends the session.
      if (file == b && c.after_b.empty()) s.CloseAfterInput();
    });
    TBinkP session(nullptr, s, q, 2);
    session.EchoNode = node_;
    lines_.clear();
    failures_.clear();
    session.StatusProc = Recorder();
    ASSERT_TRUE(session.DoAuthentication());
    session.DoTransfers();
    EXPECT_EQ(Exists(path_a), !c.a_sent);
    EXPECT_EQ(Exists(path_b), !c.b_sent);
    if (!c.a_sent) {
      EXPECT_EQ(ReadFile(path_a), std::string(1000, 'a'));
    }
    if (!c.b_sent) {
      EXPECT_EQ(ReadFile(path_b), std::string(2000, 'b'));
    }
    // The flow file must hold exactly the lines of the files not confirmed. When both are struck
    // it is gone, which the next check takes as empty text.
    const std::string left = (c.a_sent ? "" : "^" + path_a + "\n") +
                             (c.b_sent ? "" : "^" + path_b + "\n");
    EXPECT_EQ(Exists(FlowFile()) ? ReadFile(FlowFile()) : "", left);
    EXPECT_EQ(session.TxFiles, c.tx_files);
    EXPECT_EQ(session.SkipCount, 0);
    if (c.ignored) {
      EXPECT_TRUE(Failed(c.ignored)) << Lines();
    }
    // The data had gone out in full before each reply, so a valid M_GOT counts as a delivery and
    // not as a file the remote already had.
    EXPECT_FALSE(LoggedPrefix("Remote already has file")) << Lines();
    // One announcement per file: the stray M_GET did not make anything go out again.
    EXPECT_EQ(s.SentCommands(M_FILE).size(), 2u);
  }
}

TEST_F(BinkPTest, LateGetAfterLastBlockSendsAgain) {
  // The remote asks for an offset only after the whole (small) file went out.
  const std::string path = OutFile("late.pkt", "0123456789");
  // The time is part of what a reply must match, and the script below names 1.
  SetFileTime(path, 1);
  queue_.Add(true, out_, "late.pkt", "");
  bool asked = false;
  std::string got;
  stream_.on_frame = [&](const Frame& f) {
    if (f.cmd == M_ADR && !f.data) {
      stream_.Push(M_ADR, "2:5020/1234");
    } else if (f.cmd == M_PWD && !f.data) {
      stream_.Push(M_OK, "");
      stream_.Push(M_EOB, "");
    } else if (f.data) {
      got += f.arg;
      if (!asked && got.size() == 10) {
        asked = true;
        // The remote acts as if it had kept four bytes. The resend from offset 4 adds the other
        // six, and at ten again it confirms.
        got = "0123";
        stream_.Push(M_GET, "late.pkt 10 " + std::string("1 4"));
      } else if (asked && got.size() == 10) {
        stream_.Push(M_GOT, "late.pkt 10 1");
      }
    }
  };
  auto b = Session();
  RunSession(*b);
  EXPECT_EQ(got, "0123456789");
  // Sent twice in part, counted once.
  EXPECT_EQ(b->TxFiles, 1);
  EXPECT_FALSE(Exists(path));
}

// Both sides announce with -1 here. The session has to ask for the remote's file with M_GET at
// offset 0, and its own file goes out only after the remote asked for it, under a second M_FILE.
TEST_F(BinkPTest, NrModeFromRemote) {
  Remote remote(stream_, {{"in.pkt", "hello", 1700000000}});
  remote.nr_mode = true;
  OutFile("o.pkt", "outgoing");
  queue_.Add(true, out_, "o.pkt", "");
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  RunSession(*b);
  EXPECT_TRUE(b->RemoteNR);
  // No password is set, so the file arrives in the unsecure directory.
  EXPECT_EQ(ReadFile(unsecure_ + "in.pkt"), "hello");
  const auto gets = stream_.SentCommands(M_GET);
  ASSERT_GE(gets.size(), 1u);
  EXPECT_EQ(gets[0].arg, "in.pkt 5 1700000000 0");
  // Our own file is announced with -1 and waits for the remote's M_GET.
  const auto files = stream_.SentCommands(M_FILE);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(StrWordGet(4, files[0].arg, ' '), "-1");
  EXPECT_EQ(StrWordGet(4, files[1].arg, ' '), "0");
  EXPECT_EQ(remote.received["o.pkt"], "outgoing");
  EXPECT_EQ(b->TxFiles, 1);
  EXPECT_EQ(b->RxFiles, 1);
}

// A confirmation read before the file's data went out is the remote's word
// that it had the file, however late it is acted on.
TEST_F(BinkPTest, AGotReadBeforeTheDataWentMeansTheRemoteHadTheFile) {
  const std::string path = OutFile("o.pkt", "outgoing");
  SetFileTime(path, 1700000000);
  WriteFile(FlowFile(), "^" + path + "\n");
  queue_.Add(true, out_, "o.pkt", "");
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) stream_.Push(M_OK, "");
    // Just the first announcement is answered. M_GET, M_GOT and M_EOB then lie in the input
    // together, so the confirmation is there before the session has sent a byte of the file.
    if (f.cmd == M_FILE && StrWordGet(4, f.arg, ' ') == "-1") {
      stream_.Push(M_GET, "o.pkt 8 1700000000 0");
      stream_.Push(M_GOT, "o.pkt 8 1700000000");
      stream_.Push(M_EOB, "");
    }
  };
  auto b = Session();
  // Set by hand, since this script sends no OPT line; it makes the session announce its file with
  // -1.
  b->RemoteNR = true;
  RunSession(*b);
  EXPECT_TRUE(Logged("Remote already has file")) << Lines();
  EXPECT_EQ(b->TxFiles, 0);
  // Counted as skipped although the session goes on to erase the file: the remote has it, but not
  // from this transfer.
  EXPECT_EQ(b->SkipCount, 1);
  EXPECT_FALSE(Exists(path));
}

// The remote confirms both files in one piece and hangs up while our M_EOB
// waits for room: the second M_GOT, read with the first, stands.
TEST_F(BinkPTest, ConfirmationsReadWithAHangUpStand) {
  const std::string a = OutFile("a.pkt", "first");
  const std::string b = OutFile("b.pkt", "second");
  SetFileTime(a, 1700000000);
  SetFileTime(b, 1700000000);
  WriteFile(FlowFile(), "^" + a + "\n^" + b + "\n");
  queue_.Add(true, out_, "a.pkt", "");
  queue_.Add(true, out_, "b.pkt", "");
  stream_.on_frame = [&](const Frame& f) {
    if (f.cmd == M_ADR && !f.data) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD && !f.data) stream_.Push(M_OK, "");
    // Both confirmations are queued during the write that carries the last file, and that write is
    // cut at once. The failing next write must not make the session drop the replies it can still
    // read.
    if (f.data && f.arg == "second") {
      stream_.Push(M_GOT, "a.pkt 5 1700000000");
      stream_.Push(M_GOT, "b.pkt 6 1700000000");
      stream_.CutWritesHere();
    }
  };
  auto session = Session();
  RunSession(*session);
  EXPECT_EQ(session->TxFiles, 2) << Lines();
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(FlowFile()));
}

// A reply the remote sent before it could see the file's announcement
// names no file of ours, even when it is read only once the file is in
// flight.
TEST_F(BinkPTest, AReplySentBeforeTheAnnouncementSettlesNothing) {
  const std::string path = OutFile("o.pkt", "outgoing");
  SetFileTime(path, 1700000000);
  WriteFile(FlowFile(), "^" + path + "\n");
  queue_.Add(true, out_, "o.pkt", "");
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) {
      stream_.Push(M_OK, "");
      // M_EOB and M_GOT are in the input before the session has announced anything, so the M_GOT
      // cannot be about this file even though name, size and time agree.
      stream_.Push(M_EOB, "");
      stream_.Push(M_GOT, "o.pkt 8 1700000000");
    }
    // Ends the session once it has nothing more to send, as no valid confirmation will come.
    if (f.cmd == M_EOB) stream_.CloseAfterInput();
  };
  auto b = Session();
  RunSession(*b);
  EXPECT_TRUE(
      Logged("Ignoring M_GOT for a file not in flight: o.pkt 8 1700000000"))
      << Lines();
  EXPECT_EQ(ReadFile(path), "outgoing");
  EXPECT_EQ(ReadFile(FlowFile()), "^" + path + "\n");
  // Neither counter goes below zero, so a sum of 0 means the file was counted neither as sent nor
  // as skipped.
  EXPECT_EQ(b->TxFiles + b->SkipCount, 0);
}

TEST_F(BinkPTest, ReceivesFilesUnderFinalNamesOnlyWhenComplete) {
  std::string big;
  // The pattern repeats after 253 bytes, which does not fit the 4096-byte frames, so a lost or
  // swapped piece shows up.
  for (int i = 0; i < 50000; ++i) big += static_cast<char>(i % 253);
  // However the stream cuts what it delivers, frame headers included.
  for (const int32_t max_read : {0, 1, 3, 4097}) {
    SCOPED_TRACE(max_read);
    // A directory per round, because files left by the round before would be taken as duplicates.
    TempDir in;
    bbsCfg.InboundDir = in.path();
    ScriptedStream stream;
    stream.max_read = max_read;
    Remote remote(stream, {{"0000abcd.pkt", big, 1700000000},
                           {"small file.txt", "x", 1700000001},
                           {"empty.flg", "", 1700000002}});
    stream.on_frame = [&](const Frame& f) { remote(f); };
    TBinkP b(nullptr, stream, queue_, 2);
    b.EchoNode = node_;
    b.Password = "pw";
    b.StatusProc = [this](void*, uint8_t, uint8_t, const std::string& s) {
      lines_.push_back(s);
    };
    RunSession(b);
    EXPECT_EQ(ReadFile(in.path() + "0000abcd.pkt"), big);
    EXPECT_EQ(MTime(in.path() + "0000abcd.pkt"), 1700000000);
    EXPECT_EQ(ReadFile(in.path() + "small file.txt"), "x");
    EXPECT_EQ(ReadFile(in.path() + "empty.flg"), "");
    EXPECT_TRUE(Partials(in.path()).empty());
    EXPECT_EQ(b.RxFiles, 3);
    // Rounded down per file with a least value of 1 for a file with content: 50000 bytes give 48,
    // one byte gives 1 and the empty file 0.
    EXPECT_EQ(b.RxKB, 48 + 1 + 0);
    const auto gots = stream.SentCommands(M_GOT);
    ASSERT_EQ(gots.size(), 3u);
    // The confirmation repeats the name in its escaped form, just as it was announced.
    EXPECT_EQ(gots[1].arg, "small\\20file.txt 1 1700000001");
  }
  EXPECT_TRUE(
      Logged("Receiving|08: |150000abcd.pkt |08(|1550,000 |07bytes|08)"));
}

// Files that arrive back to back are stored together; each M_GOT still
// goes only once its file is in place, a file offered again meanwhile is
// known as had, and files complete when the line drops are stored too.
TEST_F(BinkPTest, EveryConfirmedFileIsInPlaceWhenItsGotGoes) {
  const std::map<std::string, std::string> files = {
      {"a.pkt", "aaa"}, {"b.pkt", "bb"}, {"c.pkt", "c"}};
  std::vector<std::string> not_in_place;
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_GOT) {
      const std::string name = StrWordGet(1, f.arg, ' ');
      // Looks at the disk while the M_GOT is being written, which is the moment the remote would
      // be free to erase its own copy.
      if (!Exists(unsecure_ + name) ||
          ReadFile(unsecure_ + name) != files.at(name)) {
        not_in_place.push_back(f.arg);
      }
    }
    if (f.cmd != M_PWD) return;
    stream_.Push(M_OK, "");
    // The second a.pkt arrives while the first may still be waiting to be stored; it must be
    // answered as a file already here, not received again.
    for (const char* name : {"a.pkt", "b.pkt", "a.pkt", "c.pkt"}) {
      const std::string& content = files.at(name);
      stream_.Push(M_FILE, std::string(name) + " " +
                               std::to_string(content.size()) +
                               " 1700000000 0");
      stream_.PushData(content);
    }
    stream_.CloseAfterInput();  // before its M_EOB
  };
  auto b = Session();
  RunSession(*b);
  EXPECT_TRUE(not_in_place.empty()) << not_in_place.front();
  std::vector<std::string> gots;
  for (const Frame& f : stream_.SentCommands(M_GOT)) gots.push_back(f.arg);
  // c.pkt has no confirmation because the line failed before one could go. It is stored
  // nevertheless, which the file checks and the count of 3 below show.
  EXPECT_EQ(gots, (std::vector<std::string>{"a.pkt 3 1700000000",
                                            "b.pkt 2 1700000000",
                                            "a.pkt 3 1700000000"}));
  EXPECT_TRUE(Logged("Already have |15a.pkt|08; |07Skipping")) << Lines();
  for (const auto& [name, content] : files) {
    EXPECT_EQ(ReadFile(unsecure_ + name), content) << name;
  }
  EXPECT_TRUE(Partials(unsecure_).empty());
  EXPECT_EQ(b->RxFiles, 3);
}

// An announced size of 0 is reached at once, so it proves nothing about the sender. The file is
// stored when a data frame, another M_FILE or M_EOB follows, and not when the line drops right
// after the announcement.
TEST_F(BinkPTest, AnEmptyFileIsCompleteOnlyOnceTheSenderMovesOn) {
  struct Case {
    const char* what;
    std::function<void(ScriptedStream&)> after;  // after its M_FILE
    bool stored;
  } const cases[] = {
      {"its data frame of length 0",
       [](ScriptedStream& s) {
         s.PushData("");
         s.Push(M_EOB, "");
       },
       true},
      {"the next M_FILE",
       [](ScriptedStream& s) {
         s.Push(M_FILE, "next.pkt 1 1700000000 0");
         s.PushData("n");
         s.Push(M_EOB, "");
       },
       true},
      {"its M_EOB", [](ScriptedStream& s) { s.Push(M_EOB, ""); }, true},
      {"nothing: the line drops",
       [](ScriptedStream& s) { s.CloseAfterInput(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in;
    bbsCfg.InboundDir = in.path();
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) {
      if (f.data) return;
      if (f.cmd == M_ADR) s.Push(M_ADR, "2:5020/1234");
      if (f.cmd == M_PWD) {
        s.Push(M_OK, "");
        s.Push(M_FILE, "empty.flg 0 1700000000 0");
        c.after(s);
      }
    };
    TBinkP b(nullptr, s, queue_, 2);
    b.EchoNode = node_;
    b.Password = "pw";
    ASSERT_TRUE(b.DoAuthentication());
    b.DoTransfers();
    EXPECT_EQ(Exists(in.path() + "empty.flg"), c.stored);
    const auto gots = s.SentCommands(M_GOT);
    // Also guards gots[0]: a stored file must have a confirmation, and one not stored must have
    // none.
    ASSERT_EQ(gots.empty(), !c.stored);
    if (c.stored) {
      EXPECT_EQ(gots[0].arg, "empty.flg 0 1700000000");
    }
    // The case with next.pkt stores two files and has two confirmations; the other stored cases
    // have one.
    EXPECT_EQ(b.RxFiles, c.stored ? 1 + (gots.size() > 1) : 0);
  }
}

TEST_F(BinkPTest, HostileNamesAndSizesAreRefused) {
  // An existing file with another size and time, so the later ../x may not replace it and gets a
  // new name.
  WriteFile(inbound_ + "x", "mine");
  SetFileTime(inbound_ + "x", 1000);
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) {
      stream_.Push(M_ADR, "2:5020/1234");
    } else if (f.cmd == M_PWD) {
      stream_.Push(M_OK, "");
      // \2f is an escaped slash. Once it is restored, only the last part of the path counts, so
      // the file is stored as evil inside the inbound directory.
      stream_.Push(M_FILE, "..\\2f..\\2fevil 3 5 0");  // ../../evil
      stream_.PushData("bad");
      stream_.Push(M_FILE, ".. 3 5 0");
      stream_.Push(M_FILE, "a\\1b[2Jb 3 5 0");  // an escape code
      stream_.Push(M_FILE, "neg -5 5 0");
      // The offset 4 lies past the size 3, so this is refused as a bad size.
      stream_.Push(M_FILE, "far 3 5 4");
      stream_.Push(M_FILE, "nonum x 5 0");
      // Larger than a signed 64-bit number can hold; it must be refused and not wrap round to some
      // other size.
      stream_.Push(M_FILE, "huge 99999999999999999999 5 0");
      stream_.Push(M_FILE, "../x 3 5 0");  // renamed, inside
      stream_.PushData("new");
      stream_.Push(M_EOB, "");
    }
  };
  auto b = Session();
  b->Password = "pw";
  RunSession(*b);
  EXPECT_EQ(ReadFile(inbound_ + "evil"), "bad");
  // Checks the directory above the inbound one, and the next line the one above that.
  EXPECT_FALSE(Exists(dir_.path() + "evil"));
  EXPECT_FALSE(Exists(inbound_ + "../../evil"));
  EXPECT_EQ(ReadFile(inbound_ + "x"), "mine");
  EXPECT_EQ(ReadFile(inbound_ + "x.1."), "new");
  EXPECT_TRUE(Logged("Renaming file ../x to x.1.")) << Lines();
  for (const char* line :
       {"Refusing file .. (bad name)", "Refusing file a?[2Jb (bad name)",
        "Refusing file neg (bad size)", "Refusing file far (bad size)",
        "Refusing file nonum (bad size)", "Refusing file huge (bad size)"}) {
    EXPECT_TRUE(Failed(line)) << line << "\n" << Lines();
  }
  // Renaming is an ordinary notice and must not be shown in failure mode.
  EXPECT_FALSE(Failed("Renaming file ../x to x.1."));
  EXPECT_EQ(stream_.SentCommands(M_SKIP).size(), 6u);
  EXPECT_EQ(b->SkipCount, 6);
  EXPECT_EQ(b->RxFiles, 2);
}

// Three bytes fit the announced four, the next two do not. The session answers with M_ERR and
// stops, and leaves neither a final nor a partial file.
TEST_F(BinkPTest, DataBeyondSizeEndsSession) {
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) {
      stream_.Push(M_OK, "");
      stream_.Push(M_FILE, "over.pkt 4 5 0");
      stream_.PushData("abc");
      stream_.PushData("de");
    }
  };
  auto b = Session(5);
  const auto start = std::chrono::steady_clock::now();
  RunSession(*b);
  // Below the five-second time-out, so the session ended on the error and did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(stream_.SentCommands(M_ERR).at(0).arg, "Data beyond file size");
  EXPECT_TRUE(Failed("Data beyond file size for over.pkt")) << Lines();
  EXPECT_FALSE(Exists(unsecure_ + "over.pkt"));
  EXPECT_TRUE(Partials(unsecure_).empty());
}

// Same size and time means the file is already here: it is confirmed and not stored again. The
// check is repeated for the new name after a rename, which is how old.zip ends as a duplicate of
// old.1.zip. With the time alone equal, as for short.zip, the old file stays and the new one gets
// another name.
TEST_F(BinkPTest, DuplicatesAreConfirmedOrRenamed) {
  WriteFile(inbound_ + "same.zip", "12345");
  SetFileTime(inbound_ + "same.zip", 1700000000);
  // Left by a session cut after storing same.zip but before its M_GOT.
  WriteFile(inbound_ + PartialFileName("same.zip", 5, 1700000000), "12345");
  WriteFile(inbound_ + "old.zip", "12345");
  SetFileTime(inbound_ + "old.zip", 1600000000);
  WriteFile(inbound_ + "old.1.zip", "abc");
  SetFileTime(inbound_ + "old.1.zip", 1700000000);
  WriteFile(inbound_ + "short.zip", "12");  // same time, smaller: kept
  SetFileTime(inbound_ + "short.zip", 1700000000);
  Remote remote(stream_, {{"same.zip", "12345", 1700000000},
                          {"old.zip", "abc", 1700000000},
                          {"short.zip", "12345", 1700000000}});
  stream_.on_frame = [&](const Frame& f) { remote(f); };
  auto b = Session();
  b->Password = "pw";
  RunSession(*b);
  EXPECT_TRUE(Logged("Already have |15same.zip|08; |07Skipping")) << Lines();
  EXPECT_TRUE(Logged("Renaming file old.zip to old.1.zip")) << Lines();
  EXPECT_TRUE(Logged("Already have |15old.1.zip|08; |07Skipping")) << Lines();
  EXPECT_EQ(ReadFile(inbound_ + "short.zip"), "12");
  EXPECT_EQ(ReadFile(inbound_ + "short.1.zip"), "12345");
  // The leftover partial of same.zip is removed too, although nothing was received for it.
  EXPECT_TRUE(Partials(inbound_).empty());
  EXPECT_EQ(b->SkipCount, 2);
  EXPECT_EQ(b->RxFiles, 1);
}

TEST_F(BinkPTest, CutReceptionResumesNextSession) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i % 251);
  // First session: the line drops after 60000 bytes.
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) {
      stream_.Push(M_OK, "");
      stream_.Push(M_FILE, "0000beef.pkt 100000 1700000000 0");
      // Six frames of 10000 bytes, so the partial file must hold 60000 when the line drops.
      for (int i = 0; i < 60000; i += 10000)
        stream_.PushData(content.substr(i, 10000));
      stream_.CloseAfterInput();
    }
  };
  {
    // The block destroys the first session before its partial file is looked at and before the
    // next session takes it up.
    auto b = Session();
    b->Password = "pw";
    RunSession(*b);
    EXPECT_TRUE(LoggedPrefix("Error receiving data (Msg=")) << Lines();
    EXPECT_FALSE(Logged("Connection lost")) << Lines();
  }
  EXPECT_FALSE(Exists(inbound_ + "0000beef.pkt"));
  ASSERT_EQ(Partials(inbound_).size(), 1u);
  EXPECT_EQ(FileFind(inbound_ + Partials(inbound_)[0])->Size, 60000);

  // Second session: same announcement, so M_GET at 60000 and the rest.
  ScriptedStream s2;
  // The peer first offers the file from offset 0 with all its data. The session must answer with
  // M_GET and pass over that data until the M_FILE for offset 60000 arrives.
  Remote remote(s2, {{"0000beef.pkt", content, 1700000000}});
  s2.on_frame = [&](const Frame& f) { remote(f); };
  TBinkP b2(nullptr, s2, queue_, 2);
  b2.EchoNode = node_;
  b2.Password = "pw";
  lines_.clear();
  failures_.clear();
  b2.StatusProc = Recorder();
  ASSERT_TRUE(b2.DoAuthentication());
  b2.DoTransfers();
  EXPECT_EQ(s2.SentCommands(M_GET).at(0).arg,
            "0000beef.pkt 100000 1700000000 60000");
  EXPECT_TRUE(Logged("Resuming file at offset 60000")) << Lines();
  EXPECT_EQ(ReadFile(inbound_ + "0000beef.pkt"), content);
  EXPECT_TRUE(Partials(inbound_).empty());
  EXPECT_EQ(b2.RxFiles, 1);

  // A different announcement of that name starts over and drops the stale
  // partial file.
  WriteFile(inbound_ + PartialFileName("next.pkt", 10, 5), "stale");
  ScriptedStream s3;
  Remote remote3(s3, {{"next.pkt", "0123456789AB", 6}});
  s3.on_frame = [&](const Frame& f) { remote3(f); };
  TBinkP b3(nullptr, s3, queue_, 2);
  b3.EchoNode = node_;
  b3.Password = "pw";
  ASSERT_TRUE(b3.DoAuthentication());
  b3.DoTransfers();
  EXPECT_TRUE(s3.SentCommands(M_GET).empty());
  EXPECT_EQ(ReadFile(inbound_ + "next.pkt"), "0123456789AB");
  EXPECT_TRUE(Partials(inbound_).empty());
}

TEST_F(BinkPTest, CutSendingKeepsFileQueued) {
  const std::string path = OutFile("keep.zip", std::string(100000, 'k'));
  WriteFile(FlowFile(), "^" + path + "\n");
  queue_.Add(true, out_, "keep.zip", "");
  int data_frames = 0;
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) {
      // The remote hangs up after two of the file's seven blocks (100000 bytes are six full ones
      // and 1696 more) and confirms nothing, so the file and its flow line must stay.
      if (++data_frames == 2) stream_.CloseAfterInput();
      return;
    }
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) stream_.Push(M_OK, "");
  };
  auto b = Session();
  RunSession(*b);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(FlowFile()), "^" + path + "\n");
  EXPECT_EQ(b->TxFiles, 0);
  // The read error is the report; both sides are done after it.
  EXPECT_TRUE(LoggedPrefix("Error receiving data (Msg=")) << Lines();
  EXPECT_FALSE(Logged("Connection lost")) << Lines();
}

// An M_ERR ends the file phase at once, while silence lasts until the one-second time-out. The
// carriage return and line feed in the remote's text each become "?", and the closing line comes
// last in both cases.
TEST_F(BinkPTest, RemoteErrorOrSilenceEndsTransfer) {
  for (bool error : {true, false}) {
    SCOPED_TRACE(error);
    ScriptedStream s;
    s.on_frame = [&](const Frame& f) {
      if (f.data) return;
      if (f.cmd == M_ADR) s.Push(M_ADR, "2:5020/1234");
      if (f.cmd == M_PWD) {
        s.Push(M_OK, "");
        if (error) s.Push(M_ERR, "Disk full\r\n");
      }
    };
    TBinkP b(nullptr, s, queue_, 1);
    b.EchoNode = node_;
    lines_.clear();
    failures_.clear();
    b.StatusProc = Recorder();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.DoAuthentication());
    b.DoTransfers();
    const auto took = std::chrono::steady_clock::now() - start;
    if (error) {
      EXPECT_TRUE(Failed("Remote error: Disk full??")) << Lines();
      EXPECT_LT(took, std::chrono::milliseconds(900));
    } else {
      EXPECT_TRUE(Failed("Session timeout")) << Lines();
      EXPECT_GE(took, std::chrono::milliseconds(900));
    }
    EXPECT_EQ(lines_.back().rfind("Session ended", 0), 0u);
  }
}

TEST_F(BinkPTest, RemoteQueueSizeIsReported) {
  stream_.on_frame = [&](const Frame& f) {
    if (f.data) return;
    if (f.cmd == M_ADR) stream_.Push(M_ADR, "2:5020/1234");
    if (f.cmd == M_PWD) {
      stream_.Push(M_OK, "");
      // Sent after the M_OK, so it is handled in the file phase and not by the handshake.
      stream_.Push(M_NUL, "QSIZE 2 files 1,024 bytes");
      stream_.Push(M_EOB, "");
    }
  };
  auto b = Session();
  RunSession(*b);
  // The text after QSIZE is shown as it came: |152 is the mark |15 followed by the remote's own "2
  // files".
  EXPECT_TRUE(Logged("Remote Queue|08: |152 files 1,024 bytes")) << Lines();
}

}  // namespace
}  // namespace wavecall
