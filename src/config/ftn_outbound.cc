#include "config/ftn_outbound.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "config/base_config.h"
#include "config/echo_node.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {

namespace {

uint32_t NetNode(const RecEchoMailAddr& addr) {
  return static_cast<uint32_t>(addr.Net) * 65536u + addr.Node;
}

// The cycle of last characters: 0-9 then a-y; "z" is only the last resort
// and is followed by "0".
char NextBundleChar(char c) {
  if (c == '9') return 'a';
  ++c;
  return c == 'z' || c == '{' ? '0' : c;
}

bool IsBundleChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string GetFTNOutPath(const RecEchoMailNode& Node) {
  std::string dir;
  if (IsFTNPrimary(Node)) {
    dir = bbsCfg.OutboundDir;
  } else {
    dir = DirLast(bbsCfg.OutboundDir) + StrLower(Node.Domain) + "." +
          StrI2H(Node.Address.Zone, 3) + "/";
  }
  if (Node.Address.Point != 0) {
    dir += StrI2H(NetNode(Node.Address), 8) + ".pnt/";
  }
  return dir;
}

std::string GetFTNFlowName(const RecEchoMailAddr& Addr) {
  if (Addr.Point != 0) return StrI2H(Addr.Point, 8);
  return StrI2H(NetNode(Addr), 8);
}

uint32_t FTNPktValue(int day, int hour, int minute, int second, int hundredth) {
  const uint32_t sec_of_day =
      static_cast<uint32_t>(hour * 3600 + minute * 60 + second);
  return static_cast<uint32_t>(day) * 10000000u + sec_of_day * 100u +
         static_cast<uint32_t>(hundredth);
}

namespace {

// The last packet name handed out, as a value: this process's own, or the
// one in shared memory while processes share it.
std::atomic<uint32_t> own_last_pkt{0};
std::atomic<uint32_t>* last_pkt = &own_last_pkt;

// Takes `value`, or the value after the last one when it is not above it.
uint32_t NextPktValue(uint32_t value) {
  uint32_t last = last_pkt->load();
  uint32_t next = 0;
  do {
    next = value > last ? value : last + 1;
  } while (!last_pkt->compare_exchange_weak(last, next));
  return next;
}

}  // namespace

void SharePktNames(std::atomic<uint32_t>* shared) {
  std::atomic<uint32_t>* const to = shared != nullptr ? shared : &own_last_pkt;
  if (to != last_pkt) to->store(last_pkt->load());
  last_pkt = to;
}

std::string GetFTNPktName() {
  // Names are derived from the clock but must never repeat within a run,
  // however fast packets are queued: a value not above the last one is
  // stepped past it instead of waiting for the clock.
  const auto now = WallClockNow();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(
                              now.time_since_epoch())
                              .count() /
                          10 % 100;
  std::tm tm{};
  localtime_r(&secs, &tm);
  uint32_t value = FTNPktValue(tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                               static_cast<int>(hundredths));
  return StrI2H(NextPktValue(value), 8);
}

std::string GetFTNBundleExt(bool NextOnly, const std::string& FileName) {
  // The extension is the file name's own: a dot in a directory name (a
  // drop directory "/srv/node.in/") must not make the directory part the
  // "extension", lower-cased and stepped.
  const std::string file = JustFile(FileName);
  const std::string base = JustPath(FileName) + JustFileName(file);
  const std::string ext = StrLower(JustFileExt(file));
  const char start =
      !ext.empty() && IsBundleChar(ext.back()) ? ext.back() : '0';
  // With an empty extension the character replaced is the dot itself.
  const std::string stem =
      ext.empty() ? base : base + "." + ext.substr(0, ext.size() - 1);
  char c = start;
  // The cycle holds 35 characters, 36 when it starts at "z".
  for (int pass = 0; pass < 36; ++pass) {
    std::string result = stem + c;
    if (NextOnly ? pass == 1 : !FileExist(result)) return result;
    c = NextBundleChar(c);
    if (c == start) break;
  }
  return stem + 'z';
}

}  // namespace wavecall
