#ifndef WAVECALL_FUZZ_SESSION_SCRIPT_H_
#define WAVECALL_FUZZ_SESSION_SCRIPT_H_

// The remote side of a fuzzed BinkP session, written as a text script of
// one line per step:
//
//   NUL SYS Fuzz Peer      a command frame: a name of binkp_format's
//   ADR 2:5020/1234        BinkCmdStr (NUL ADR PWD FILE OK EOB GOT ERR
//   OK secure              BSY GET SKIP), a space, the argument
//   DATA hello             a data frame of these bytes ("DATA" alone: empty)
//   FILL 300               a data frame of 300 bytes of a fixed pattern
//   RAW %80%05%03ab        bytes as they stand, no frame around them
//   WAIT                   what follows comes once the session is quiet
//   AFTER 3                what follows comes once the session has written
//                          3 more frames, or sooner when it goes quiet
//   WINDOW 700             from this stretch on, the remote holds at most
//                          700 unread bytes of ours (0: no limit)
//   CHUNK 100              ... one write of ours takes at most 100 bytes
//   RECORD 512             ... takes up to 512 bytes whole, which wait
//                          inside the stream for room, as TLS does (0: off)
//   HOLD                   during this stretch the remote reads nothing
//   CLOSE                  the remote hangs up after this stretch
//
// "%" and two hexadecimal digits stand for that byte in any argument. Lines
// of another form do nothing. The first stretch comes at once. The remote
// reads what we write whenever the session waits, unless it holds; once
// the script is read to its end, it reads all, and when the session is
// quiet it hangs up.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/memory_stream.h"

namespace wavecall::fuzz {

// One stretch of the remote's bytes and the moment they come.
struct ScriptSegment {
  enum class Gate { kNow, kQuiet, kAfterFrames };
  Gate gate = Gate::kNow;
  int frames = 0;  // kAfterFrames: frames the session writes first
  std::string bytes;
  // How the remote takes our bytes from this stretch on, when it changes.
  std::optional<testing::MemoryStream::Shape> shape;
  bool hold = false;   // it reads nothing of ours during this stretch
  bool close = false;  // it hangs up after this stretch
};

std::vector<ScriptSegment> ParseSessionScript(std::string_view text);

// Plays a script into a stream, stretch by stretch. The session counts as
// quiet when it waits a second or more, or waits twice without writing
// anything in between: then no more is coming from its side until the
// remote acts, and the next stretch comes.
class ScriptedRemote {
 public:
  // `stream` must outlive this object; the first stretch is pushed at once.
  ScriptedRemote(testing::MemoryStream& stream,
                 std::vector<ScriptSegment> segments);

  // The session wrote bytes; `frames` frames were completed by them.
  void OnWrite(int frames);
  // The session waits up to `wait` for input or room that is not there.
  void OnWait(std::chrono::milliseconds wait);
  // Whether the script hung up before its end (CLOSE).
  bool hung_up_early() const { return hung_up_early_; }

 private:
  void Release();
  void ReleaseUngated();
  void Play(const ScriptSegment& segment);

  testing::MemoryStream& stream_;
  std::vector<ScriptSegment> segments_;
  std::size_t next_ = 0;
  int frames_since_release_ = 0;
  int waits_since_write_ = 0;
  bool holding_ = false;
  bool hung_up_early_ = false;
};

}  // namespace wavecall::fuzz

#endif  // WAVECALL_FUZZ_SESSION_SCRIPT_H_
