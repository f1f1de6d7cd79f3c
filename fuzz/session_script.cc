/*
 * Turns a script into a list of segments and plays them into an in-memory stream as the session
 * under test reports its writes and waits. The parser skips what it does not know and forces
 * numbers into range, so arbitrary input still yields at least one segment. The constructor plays
 * the opening segment; after that OnWrite and OnWait drive everything, both through Release. They
 * share a cursor that only moves forward, a frame count since the last release and a count of
 * short waits since the last write.
 */
#include "fuzz/session_script.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "binkp/binkp_format.h"
#include "binkp/frame_parser.h"
#include "support/str.h"
#include "testing/memory_stream.h"

namespace wavecall::fuzz {
namespace {

using namespace binkp_format;

constexpr std::chrono::milliseconds kLongWait{1000};
constexpr int kMaxAfterFrames = 10000;
constexpr int kMaxShape = 1 << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%hh" becomes that byte; any other "%" stays.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a trailing
    // "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out +=
          static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The result stays 0 when no digits lead the text or the value overflows an int, so "" and
// "99999999999" both give 0; "12x" gives 12.
int Number(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string DataFrame(std::string_view data) {
  // Cutting the data first keeps the length in the header equal to the bytes that follow it.
  data = data.substr(0, kMaxDataLength);
  uint8_t header[kHeaderSize];
  EncodeDataHeader(static_cast<uint16_t>(data.size()), header);
  return std::string(reinterpret_cast<const char*>(header), kHeaderSize)
      .append(data);
}

// The size is clamped before the cast, since a negative int would turn into a huge length. The
// letters repeat every 26 bytes, so byte 26 is "a" again.
std::string FillFrame(int size) {
  std::string data(static_cast<std::size_t>(std::clamp<int>(
                       size, 0, static_cast<int>(kMaxDataLength))),
                   '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 26);
  }
  return DataFrame(data);
}

// The command code named `word`, or -1.
int CommandCode(std::string_view word) {
  for (int code = 0; code <= kLastCommand; ++code) {
    if (word == BinkCmdStr[code]) return code;
  }
  return -1;
}

// The stream setting a line names, or nothing.
std::size_t* ShapeField(std::string_view word,
                        testing::MemoryStream::Shape& shape) {
  if (word == "WINDOW") return &shape.window;
  if (word == "CHUNK") return &shape.chunk;
  if (word == "RECORD") return &shape.record;
  return nullptr;
}

}  // namespace

std::vector<ScriptSegment> ParseSessionScript(std::string_view text) {
  std::vector<ScriptSegment> segments(1);
  // Lives across lines, so settings add up: "WINDOW 700" and a later "CHUNK 100" give that later
  // segment both limits.
  testing::MemoryStream::Shape shape;
  for (const std::string& line : SplitLines(text)) {
    const std::size_t space = line.find(' ');
    const std::string_view word = std::string_view(line).substr(0, space);
    const std::string arg =
        space == std::string::npos ? "" : Unescape(line.substr(space + 1));
    // Taken anew for each line, because push_back below may move the segments and leave an older
    // reference dangling.
    std::string& bytes = segments.back().bytes;
    if (std::size_t* field = ShapeField(word, shape)) {
      *field = static_cast<std::size_t>(std::clamp(Number(arg), 0, kMaxShape));
      segments.back().shape = shape;
    } else if (word == "HOLD") {
      segments.back().hold = true;
    } else if (word == "CLOSE") {
      segments.back().close = true;
    } else if (word == "WAIT") {
      segments.push_back({.gate = ScriptSegment::Gate::kQuiet});
    } else if (word == "AFTER") {
      // At least one frame is required, so a bare "AFTER" means 1.
      const int frames = std::clamp(Number(arg), 1, kMaxAfterFrames);
      segments.push_back(
          {.gate = ScriptSegment::Gate::kAfterFrames, .frames = frames});
    } else if (word == "DATA") {
      bytes += DataFrame(arg);
    } else if (word == "FILL") {
      bytes += FillFrame(Number(arg));
    } else if (word == "RAW") {
      bytes += arg;
    } else if (const int code = CommandCode(word); code >= 0) {
      bytes += EncodeCommandFrame(static_cast<uint8_t>(code), arg);
    }
  }
  return segments;
}

ScriptedRemote::ScriptedRemote(testing::MemoryStream& stream,
                               std::vector<ScriptSegment> segments)
    : stream_(stream), segments_(std::move(segments)) {
  ReleaseUngated();
}

// The bytes go in before a close, so they precede the hangup. A segment without a shape leaves the
// current one in force, but holding is overwritten each time and so ends with the next segment.
void ScriptedRemote::Play(const ScriptSegment& segment) {
  stream_.Push(segment.bytes);
  if (segment.shape) stream_.SetShape(*segment.shape);
  holding_ = segment.hold;
  if (segment.close) {
    stream_.Close();
    hung_up_early_ = true;
  }
}

// The caller must have checked that a segment is left. Frames beyond the number awaited are
// dropped: if five arrive for "AFTER 3", a following "AFTER" still counts from zero.
void ScriptedRemote::Release() {
  Play(segments_[next_++]);
  frames_since_release_ = 0;
  ReleaseUngated();
}

void ScriptedRemote::ReleaseUngated() {
  while (next_ < segments_.size() &&
         segments_[next_].gate == ScriptSegment::Gate::kNow) {
    Play(segments_[next_++]);
  }
}

void ScriptedRemote::OnWrite(int frames) {
  // Even a write that completes no frame restarts the count of waits.
  waits_since_write_ = 0;
  frames_since_release_ += frames;
  if (!stream_.closing() && next_ < segments_.size() &&
      segments_[next_].gate == ScriptSegment::Gate::kAfterFrames &&
      frames_since_release_ >= segments_[next_].frames) {
    Release();
  }
}

void ScriptedRemote::OnWait(std::chrono::milliseconds wait) {
  if (stream_.closing()) return;
  // Reading what reached it is the remote's move; the session goes on.
  if (!holding_ && stream_.Unread() > 0) {
    stream_.Drain();
    waits_since_write_ = 0;
    return;
  }
  // A long wait counts as quiet at once; of short ones the first returns here and the second goes
  // on.
  if (wait < kLongWait && ++waits_since_write_ < 2) return;
  waits_since_write_ = 0;
  // The gate is not looked at, which is how a segment awaiting frames comes early in a quiet
  // session.
  if (next_ < segments_.size()) {
    Release();
  } else if (holding_) {
    // At its end the remote reads everything before it hangs up.
    holding_ = false;
    // The stream stays open here; closing takes another quiet spell, which gives the session a
    // chance to react to the drained bytes.
    stream_.Drain();
  } else {
    stream_.Close();
  }
}

}  // namespace wavecall::fuzz
