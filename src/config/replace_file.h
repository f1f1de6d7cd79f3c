#ifndef WAVECALL_CONFIG_REPLACE_FILE_H_
#define WAVECALL_CONFIG_REPLACE_FILE_H_

#include <string>
#include <string_view>

namespace wavecall {

// Replaces `file_name` with `content` through a temporary file in the same
// directory and a rename, so readers see the old file or the new one and
// never a part. An existing file keeps its permissions; a new one gets
// 0666 less the umask. Returns false, with the old file untouched, when any
// step fails.
bool ReplaceFile(const std::string& file_name, std::string_view content);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_REPLACE_FILE_H_
