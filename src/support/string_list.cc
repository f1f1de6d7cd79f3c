#include "support/string_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/date_time.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr int kLoadTries = 15;
constexpr uint32_t kLoadWaitMs = 200;
constexpr size_t kBufferSize = 16384;

int CreateEmpty(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return IoCodeFromErrno(errno);
  ::close(fd);
  return 0;
}

std::string ConvertOnLoad(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    if (c == '\t') {
      out.append(8, ' ');
    } else if (c == '\f') {
      out += "^L";
    } else if (c == '\x1b') {
      out += "^[";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendConvertedForSave(const std::string& line, std::string& out) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '^' && i + 1 < line.size()) {
      if (line[i + 1] == 'L') {
        out += '\f';
        ++i;
        continue;
      }
      if (line[i + 1] == '[') {
        out += '\x1b';
        ++i;
        continue;
      }
    }
    out += line[i];
  }
}

}  // namespace

TNoxStringList::~TNoxStringList() { CloseTextFile(); }

void TNoxStringList::Clear() { data_.clear(); }

void TNoxStringList::Add(std::string text) { data_.push_back(std::move(text)); }

void TNoxStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) return;
  data_.erase(data_.begin() + index);
}

const std::string& TNoxStringList::Strings(int32_t index) const {
  static const std::string kEmpty;
  if (index < 0 || index >= Count()) return kEmpty;
  return data_[static_cast<size_t>(index)];
}

void TNoxStringList::CloseTextFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t TNoxStringList::LoadFile(const std::string& file_name, bool skip_blank,
                                 bool convert_ctrl, bool keep_open) {
  int fd = -1;
  int code = 0;
  for (int attempt = 1; attempt <= kLoadTries; ++attempt) {
    code = FileOpenOnce(file_name, O_RDONLY, fd);
    if (code == kIoAccessDenied) {
      if (attempt < kLoadTries) WaitMS(kLoadWaitMs);
      continue;
    }
    if (code == kIoFileNotFound && keep_open) {
      code = CreateEmpty(file_name);
      if (code == 0) code = FileOpenOnce(file_name, O_RDONLY, fd);
    }
    break;
  }
  IoCode = code;
  if (code != 0) return code;

  CloseTextFile();
  text_file_ = file_name;

  std::string content;
  char buffer[kBufferSize];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }

  for (std::string& line : SplitLines(content)) {
    if (skip_blank && StrStripB(line, ' ').empty()) continue;
    Add(convert_ctrl ? ConvertOnLoad(line) : std::move(line));
  }

  if (keep_open) {
    fd_ = fd;
  } else {
    ::close(fd);
  }
  return 0;
}

int32_t TNoxStringList::SaveFile(const std::string& file_name,
                                 bool convert_ctrl) {
  const std::string target = Opened() ? text_file_ : file_name;

  // The new content replaces the target in one rename: readers see the old
  // file or the new one, never a truncated one.
  std::string content;
  for (const std::string& line : data_) {
    if (convert_ctrl) {
      AppendConvertedForSave(line, content);
    } else {
      content += line;
    }
    content += '\n';
  }
  if (!FileReplace(target, content, false)) return IoCode;
  CloseTextFile();
  text_file_ = target;
  IoCode = 0;
  return 0;
}

}  // namespace wavecall
