// The words of the file commands' arguments as a remote may send them: the
// file name's wire form and what a received name becomes on disk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binkp/file_names.h"
#include "support/file.h"
#include "support/str.h"

namespace {

using namespace wavecall;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "file name words: %s (input \"%s\")\n", what,
               CleanStatusText(input).c_str());
  std::abort();
}

void CheckWireName(const std::string& word) {
  const std::string restored = RestoreFilename(word);
  // Every escape stands for one byte, so restoring never lengthens.
  if (restored.size() > word.size()) Fail("restored name is longer", word);
  const bool escapes = word.find('\\') != std::string::npos;
  if (!escapes && restored != word) Fail("a plain name was changed", word);
  const std::string escaped = EscapeFilename(word);
  if (escaped.find(' ') != std::string::npos) Fail("space on the wire", word);
  if (!escapes && RestoreFilename(escaped) != word) {
    Fail("escaping and restoring lost the name", word);
  }
}

// A received name must land in the receive directory under a name of its
// own: no directory part, no control character, not one of our partial
// files.
void CheckLocalName(const std::string& word) {
  const std::string local = SafeLocalName(RestoreFilename(word));
  if (local.empty()) return;
  const auto bad = [&](const std::string& name) {
    if (name.find('/') != std::string::npos) return true;
    if (name == "." || name == ".." || name.ends_with(kPartialFileSuffix)) {
      return true;
    }
    for (const char c : name) {
      if (IsControlChar(c)) return true;
    }
    return false;
  };
  if (bad(local)) Fail("unsafe local name", word);
  if (RenamedFileName(local, 1).find('/') != std::string::npos) {
    Fail("unsafe renamed name", word);
  }
  const std::string partial = PartialFileName(word, 1, 2);
  if (partial.find('/') != std::string::npos ||
      !partial.ends_with(kPartialFileSuffix)) {
    Fail("unsafe partial name", word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string word(reinterpret_cast<const char*>(data), size);
  CheckWireName(word);
  CheckLocalName(word);
  return 0;
}
