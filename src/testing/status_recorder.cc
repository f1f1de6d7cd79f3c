/*
 * Swaps the program's console sink for one that collects lines in memory, and puts the earlier
 * sink back on destruction; nested recorders must therefore end in reverse order.
 */
#include "testing/status_recorder.h"

#include <utility>

#include "config/base_config.h"
#include "testing/temp_dir.h"

namespace wavecall::testing {

StatusRecorder::StatusRecorder() : StatusRecorder(nullptr) {}

// The sink captures this, so the object must stay put; lines_ is declared before previous_ and
// exists once lines can arrive.
StatusRecorder::StatusRecorder(std::function<void(const std::string&)> on_line)
    : previous_(SetConsoleSink(
          [this, on_line = std::move(on_line)](const std::string& line) {
            if (on_line) on_line(line);
            lines_.push_back(line);
          })) {}

StatusRecorder::~StatusRecorder() { SetConsoleSink(std::move(previous_)); }

std::string StatusRecorder::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

std::string StatusRecorder::Log() {
  const std::string path = bbsCfg.LogDir + "wavecall.log";
  return Exists(path) ? ReadFile(path) : "";
}

}  // namespace wavecall::testing
