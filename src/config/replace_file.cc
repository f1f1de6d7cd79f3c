/*
 * Writes the content to a new temporary file beside the target, syncs it and renames it over the
 * target; when a step fails, the temporary file is removed.
 */
#include "config/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wavecall {

bool ReplaceFile(const std::string& file_name, std::string_view content) {
  mode_t mode = 0;
  struct stat st;
  if (stat(file_name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // umask() tells the old mask only by setting a new one, so the second call puts it back.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string temp = file_name + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The calls stand before `ok`, so they run even after a failed write.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), file_name.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace wavecall
