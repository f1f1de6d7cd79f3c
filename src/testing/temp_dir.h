#ifndef WAVECALL_TESTING_TEMP_DIR_H_
#define WAVECALL_TESTING_TEMP_DIR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wavecall::testing {

// A scoped temporary directory under $TMPDIR (or /tmp), removed with all
// its content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, with a trailing "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; they abort the test on failure.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Sets the access and modification times of `path` to the Unix time
// `mtime` (seconds).
void SetFileTime(const std::string& path, int64_t mtime);
// Every name in `dir` (hidden ones too), sorted; directories end in "/".
std::vector<std::string> DirNames(const std::string& dir);

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_TEMP_DIR_H_
