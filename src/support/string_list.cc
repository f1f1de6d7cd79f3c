/*
 * Fills a list of lines from a text file and writes it back. A load reads the complete file before
 * it touches the list, then filters and converts line by line; a save builds the complete text
 * before it replaces the target. The held file links the two: a load may leave it open, and the
 * next save then takes its target name from it. Failures of either come back through the shared
 * IoCode.
 */
#include "support/string_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr int kLoadTries = 15;
constexpr int kLoadWaitMs = 200;

int CreateEmpty(const std::string& name) {
  // There is no O_TRUNC, so if another process creates the file after the failed open, its content
  // survives.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return IoCodeFromErrno(errno);
  ::close(fd);
  return 0;
}

// One attempt to open `name` for reading; a missing file is created empty
// first when `create`. Returns the IoCode.
int OpenForLoadOnce(const std::string& name, bool create, int& fd) {
  const int code = FileOpenOnce(name, O_RDONLY, fd);
  // Only a missing file leads to creation; every other code goes back to the retry loop as it is.
  if (code != kIoFileNotFound || !create) return code;
  const int created = CreateEmpty(name);
  return created != 0 ? created : FileOpenOnce(name, O_RDONLY, fd);
}

// Opens `file` for reading, trying again while access is refused. False
// with IoCode set.
bool OpenForLoad(IoFile& file, bool create) {
  int fd = -1;
  if (!IoRetried(kLoadTries, kLoadWaitMs,
                 [&] { return OpenForLoadOnce(file.Name(), create, fd); })) {
    return false;
  }
  file.Attach(fd);
  return true;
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
    // A caret that ends the line or stands before another character is copied unchanged, so "end^"
    // stays "end^".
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

void TNoxStringList::CloseTextFile() { file_.Close(); }

int32_t TNoxStringList::LoadFile(const std::string& file_name, bool skip_blank,
                                 bool convert_ctrl, bool keep_open) {
  IoFile file(file_name);
  std::string content;
  if (!OpenForLoad(file, keep_open) || !file.ReadToEnd(content)) return IoCode;

  // The file held before is released only after the new one was read, so a failed load keeps the
  // earlier hold.
  CloseTextFile();
  for (std::string& line : SplitLines(content)) {
    // The blank test comes before conversion, so a line holding just a tab is kept and becomes
    // eight spaces.
    if (skip_blank && StrStripB(line, ' ').empty()) continue;
    Add(convert_ctrl ? ConvertOnLoad(line) : std::move(line));
  }
  if (keep_open) file_ = std::move(file);
  return 0;
}

int32_t TNoxStringList::SaveFile(const std::string& file_name,
                                 bool convert_ctrl) {
  const std::string target = Opened() ? file_.Name() : file_name;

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
  // Returning before the close keeps the hold, so a later save still goes to the same file.
  if (!FileReplace(target, content, /*durable=*/false)) return IoCode;
  CloseTextFile();
  IoCode = 0;
  return 0;
}

}  // namespace wavecall
