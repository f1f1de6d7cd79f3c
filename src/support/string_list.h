#ifndef WAVECALL_SUPPORT_STRING_LIST_H_
#define WAVECALL_SUPPORT_STRING_LIST_H_

// TNoxStringList is an ordered list of text lines that can fill itself from
// a text file and write itself back. Loaded with KeepOpen, it holds the file
// open until SaveFile replaces it (through a temporary file in the same
// directory and a rename, keeping the file's permissions, so a crash never
// leaves it truncated) or CloseTextFile releases it.

#include <cstdint>
#include <string>
#include <vector>

#include "support/file.h"

namespace wavecall {

class TNoxStringList {
 public:
  TNoxStringList() = default;
  TNoxStringList(const TNoxStringList&) = delete;
  TNoxStringList& operator=(const TNoxStringList&) = delete;

  void Clear();
  void Add(std::string text);
  // Does nothing for an index out of range.
  void Delete(int32_t index);
  // The line at Index, or the empty string out of range.
  const std::string& Strings(int32_t index) const;
  int32_t Count() const { return static_cast<int32_t>(data_.size()); }

  // Appends the lines of FileName (a line ends at LF, CR or CR LF). With
  // SkipBlank, lines blank after stripping spaces are dropped; with
  // ConvertCtrl a tab becomes eight spaces, form feed "^L", escape "^[".
  // With KeepOpen a missing file is created and the file stays open.
  // Returns 0 or the IoCode of the failed open or read (the list is then
  // unchanged).
  int32_t LoadFile(const std::string& file_name, bool skip_blank,
                   bool convert_ctrl, bool keep_open);
  // Writes every line followed by LF; with ConvertCtrl "^L" and "^[" become
  // form feed and escape again. When a file is held open it is that file
  // that is replaced and FileName is ignored. Returns 0 or the IoCode.
  int32_t SaveFile(const std::string& file_name, bool convert_ctrl);

  // True while the file of the last LoadFile is held open.
  bool Opened() const { return file_.IsOpen(); }
  // Closes the file held open (if any) without writing.
  void CloseTextFile();

 private:
  std::vector<std::string> data_;
  IoFile file_;  // the file held open by LoadFile with KeepOpen
};

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_STRING_LIST_H_
