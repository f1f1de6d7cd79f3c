#ifndef WAVECALL_BINKP_FILE_PROGRESS_H_
#define WAVECALL_BINKP_FILE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace wavecall {

// Where the transfer of one file stands, for reports of its progress.
struct FileProgress {
  std::string name;          // as sent, or the local name received under
  int64_t bytes = 0;         // the file's position now
  int64_t total = 0;         // its size
  int64_t start_offset = 0;  // where this session's data began
  std::chrono::steady_clock::time_point start;  // when that data began
};

}  // namespace wavecall

#endif  // WAVECALL_BINKP_FILE_PROGRESS_H_
