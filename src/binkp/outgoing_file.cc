#include "binkp/outgoing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "binkp/binkp_format.h"
#include "binkp/file_names.h"
#include "binkp/frame_parser.h"
#include "support/file.h"

namespace wavecall {
namespace {

using binkp_format::kHeaderSize;

// Frames read with one call, at most.
constexpr std::size_t kBatchFrames = 64;

}  // namespace

OutgoingFile::OutgoingFile(std::string send_as)
    : send_as_(std::move(send_as)),
      word_(EscapeFilename(send_as_)),
      start_time_(std::chrono::steady_clock::now()) {}

OutgoingFile::~OutgoingFile() { Close(); }

void OutgoingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool OutgoingFile::Open(const std::string& path) {
  Close();
  // Non-blocking, so that a pipe swapped in since the scan cannot hold the
  // open; anything but a regular file is then refused.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    IoCode = fd_ < 0 ? IoCodeFromErrno(errno) : kIoAccessDenied;
    Close();
    return false;
  }
  IoCode = 0;
  size_ = st.st_size;
  time_ = st.st_mtime;
  position_ = start_offset_ = 0;
  finished_ = false;
  start_time_ = std::chrono::steady_clock::now();
  return true;
}

bool OutgoingFile::Seek(int64_t offset) {
  if (fd_ < 0 || offset < 0 || offset > size_) return false;
  position_ = start_offset_ = offset;
  finished_ = false;
  start_time_ = std::chrono::steady_clock::now();
  return true;
}

std::string OutgoingFile::Args() const {
  return word_ + " " + std::to_string(size_) + " " + std::to_string(time_);
}

std::size_t OutgoingFile::ReadFrames(uint8_t* out, std::size_t capacity,
                                     uint16_t block) {
  if (finished_ || fd_ < 0 || block == 0) return 0;
  // The frames' data parts, laid out behind their headers, are read with
  // one call.
  iovec iov[kBatchFrames];
  std::size_t frames = 0;
  std::size_t room = capacity;
  int64_t left = size_ - position_;
  bool last = false;
  while (frames < kBatchFrames && !last && room > kHeaderSize) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<int64_t>({static_cast<int64_t>(block), left,
                           static_cast<int64_t>(room - kHeaderSize)}));
    if (n < block && n == room - kHeaderSize && left > static_cast<int64_t>(n))
      break;  // a short frame here would end the file early
    uint8_t* at = out + (capacity - room);
    iov[frames++] = {at + kHeaderSize, n};
    room -= kHeaderSize + n;
    left -= static_cast<int64_t>(n);
    last = n < block;
  }
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < frames; ++i) wanted += iov[i].iov_len;
  std::size_t got = 0;
  while (got < wanted) {
    // Go on after what a short read filled.
    std::size_t skip = got;
    std::size_t first = 0;
    while (first < frames && skip >= iov[first].iov_len &&
           iov[first].iov_len > 0) {
      skip -= iov[first++].iov_len;
    }
    iovec rest[kBatchFrames];
    std::size_t count = 0;
    for (std::size_t i = first; i < frames; ++i) rest[count++] = iov[i];
    rest[0].iov_base = static_cast<uint8_t*>(rest[0].iov_base) + skip;
    rest[0].iov_len -= skip;
    const ssize_t n = ::preadv(fd_, rest, static_cast<int>(count),
                               position_ + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: send what there is
    got += static_cast<std::size_t>(n);
  }
  // Headers; a short read ends the file at the frame it stopped in.
  std::size_t remaining = got;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = std::min(iov[i].iov_len, remaining);
    remaining -= n;
    EncodeDataHeader(static_cast<uint16_t>(n), out + bytes);
    bytes += kHeaderSize + n;
    if (n < block) {
      finished_ = true;
      break;
    }
  }
  position_ += static_cast<int64_t>(got);
  return bytes;
}

}  // namespace wavecall
