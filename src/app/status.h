#ifndef WAVECALL_APP_STATUS_H_
#define WAVECALL_APP_STATUS_H_

#include <cstdint>
#include <functional>
#include <string>

namespace wavecall {

class TSocketBase;

// Shows a status line on the console and appends it, time-stamped, to
// LogDir + "wavecall.log". Levels above 2 are traces and are dropped.
// Owner and Mode are accepted and ignored.
void PrintStatus(void* Owner, uint8_t Mode, uint8_t Level,
                 const std::string& Str);

// The log file: LogDir + "wavecall.log".
std::string LogFileName();

// A status line of a poll session: PrintStatus at level 1.
void StatusLine(const std::string& text);

// Tells the tosser that mail arrived: appends a line to SemaphoreDir +
// "echomail.in".
void TouchEchomailIn();

// The socket status hook: forwards Str to PrintStatus at the socket's level,
// so its traces (level 3) are dropped and its status lines shown.
void SocketStatus(void* Owner, TSocketBase* Sender, uint8_t Level, char Kind,
                  const std::string& Str);

// "BINKP", "FTP", "DIR", or "?" for any other session type.
std::string GetSessionStr(uint8_t SessionType);

// Writes one plain console line (not logged).
void ConsoleLine(const std::string& text);

// Test seam: where console lines go (stdout when unset). Returns the sink
// it replaces.
using ConsoleSink = std::function<void(const std::string& line)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);

}  // namespace wavecall

#endif  // WAVECALL_APP_STATUS_H_
