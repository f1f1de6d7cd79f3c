#include "app/status.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "config/base_config.h"
#include "config/node_format.h"
#include "support/date_time.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

ConsoleSink& Sink() {
  static ConsoleSink sink;
  return sink;
}

}  // namespace

ConsoleSink SetConsoleSink(ConsoleSink sink) {
  return std::exchange(Sink(), std::move(sink));
}

void ConsoleLine(const std::string& text) {
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void PrintStatus(void* /*Owner*/, uint8_t /*Mode*/, uint8_t Level,
                 const std::string& Str) {
  if (Level > 2) return;
  const std::string text = StrStripPipe(Str);
  ConsoleLine(text);
  // Progress shows at once even through a pipe; plain listings are left to
  // the stream's own buffering.
  std::fflush(stdout);
  const std::string stamp = FormatDate(CurDateDT(), "NNN DD HH:II:SS");
  AppendText(LogFileName(), stamp + " " + text);
}

std::string LogFileName() { return bbsCfg.LogDir + "wavecall.log"; }

void StatusLine(const std::string& text) { PrintStatus(nullptr, 0, 1, text); }

void TouchEchomailIn() { AppendText(bbsCfg.SemaphoreDir + "echomail.in", ""); }

void SocketStatus(void* /*Owner*/, TSocketBase* /*Sender*/, uint8_t Level,
                  char /*Kind*/, const std::string& Str) {
  // The socket's traces are dropped; its few status lines (a TLS
  // certificate pinned or refused, a dropped TLS session) reach the sysop.
  PrintStatus(nullptr, 0, Level < 3 ? Level : 3, Str);
}

std::string GetSessionStr(uint8_t SessionType) {
  if (SessionType >= std::size(node_format::kSessionTypeNames)) return "?";
  return node_format::kSessionTypeNames[SessionType];
}

}  // namespace wavecall
