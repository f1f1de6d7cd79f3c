#ifndef WAVECALL_BINKP_FILE_NAMES_H_
#define WAVECALL_BINKP_FILE_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace wavecall {

// A file name in its wire form: every space becomes "\20".
std::string EscapeFilename(std::string_view name);
// The inverse: "\hh" (two hexadecimal digits) becomes that byte, and the
// text is scanned again from the start while an escape is left, so a
// decoded backslash starts a new escape ("x\5c41" gives "xA"). A backslash
// not followed by two hexadecimal digits stays as it is.
std::string RestoreFilename(std::string_view name);

// The name of the partial file that holds an incoming file until it is
// complete. It is derived from the announced name, size and time, so that
// the same announcement finds the same partial file after a dropped session
// or a crash, and it ends in kPartialFileSuffix.
std::string PartialFileName(std::string_view wire_name, int64_t size,
                            int64_t time);
// The pattern (for DirList) of every partial file of that announced name,
// whatever its size and time.
std::string PartialFilePattern(std::string_view wire_name);

// The name tried for the counter'th rename of an incoming file:
// JustFileName + "." + counter + "." + JustFileExt of `name`.
std::string RenamedFileName(std::string_view name, int counter);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_FILE_NAMES_H_
