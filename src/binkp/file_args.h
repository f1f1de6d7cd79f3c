#ifndef WAVECALL_BINKP_FILE_ARGS_H_
#define WAVECALL_BINKP_FILE_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wavecall {

// The argument of a file command, words separated by spaces:
//   M_FILE  name size time offset   (offset -1 asks for an M_GET)
//   M_GET   name size time offset
//   M_GOT   name size time
//   M_SKIP  name size time
// Numbers are decimal; words after the last one a command has are ignored.
struct FileArgs {
  std::string word;    // the name word as it stands on the wire
  std::string name;    // the same restored (RestoreFilename)
  int64_t size = 0;    // at least 0
  int64_t time = 0;    // Unix seconds
  int64_t offset = 0;  // at least -1; 0 when the command has none
};

// Parses the argument of a file command; `with_offset` for M_FILE and
// M_GET. Returns nothing when a word is missing, a number is no whole
// decimal number (an optional "+" aside) or out of range, or the size is
// negative.
std::optional<FileArgs> ParseFileArgs(std::string_view text, bool with_offset);

// "word size time", the argument of M_GOT and M_SKIP for `args`.
std::string ReplyArgs(const FileArgs& args);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_FILE_ARGS_H_
