// The arguments of the file commands as a remote may send them: the words
// of M_FILE, M_GET, M_GOT and M_SKIP, the file name's wire form and what a
// received name becomes on disk. The whole input is one argument text, and
// also one name word.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binkp/file_args.h"
#include "binkp/file_names.h"
#include "support/file.h"
#include "support/str.h"

namespace {

using namespace wavecall;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "file command words: %s (input \"%s\")\n", what,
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

// What a number word of a file command is worth, judged on its digits
// alone: an optional "+", an optional "-", decimal digits, and a value
// that a 64-bit number holds. Nothing when it is no such word.
std::optional<int64_t> NumberWorth(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  const bool negative = word.starts_with('-');
  if (negative) word.remove_prefix(1);
  if (word.empty() || word.find_first_not_of("0123456789") != word.npos) {
    return std::nullopt;
  }
  word.remove_prefix(std::min(word.find_first_not_of('0'), word.size()));
  const std::string_view limit =
      negative ? "9223372036854775808" : "9223372036854775807";
  if (word.size() > limit.size() ||
      (word.size() == limit.size() && word > limit)) {
    return std::nullopt;
  }
  const std::string digits = (negative ? "-" : "") + std::string(word);
  return digits.empty() || digits == "-" ? 0 : std::stoll(digits);
}

// The words of an argument: runs of anything but a space.
std::vector<std::string_view> SpaceWords(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == text.npos) return words;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

bool SameArgs(const FileArgs& a, const FileArgs& b) {
  return a.word == b.word && a.name == b.name && a.size == b.size &&
         a.time == b.time && a.offset == b.offset;
}

// The argument parses as its words say: a name word and decimal numbers in
// range, a size of at least 0 and an offset of at least -1, or not at all;
// and what it gives comes back whole through a reply of ours.
void CheckFileArgs(const std::string& text, bool with_offset) {
  const std::optional<FileArgs> args = ParseFileArgs(text, with_offset);
  const std::vector<std::string_view> words = SpaceWords(text);
  const std::size_t count = with_offset ? 4 : 3;
  std::vector<std::optional<int64_t>> numbers;
  for (std::size_t i = 1; i < count && i < words.size(); ++i) {
    numbers.push_back(NumberWorth(words[i]));
  }
  const bool valid = words.size() >= count && numbers[0] && numbers[1] &&
                     *numbers[0] >= 0 &&
                     (!with_offset || (numbers[2] && *numbers[2] >= -1));
  if (!valid) {
    if (args) Fail("a file command's argument was taken wrongly", text);
    return;
  }
  if (!args) Fail("a file command's argument was refused", text);
  if (args->word != words[0] || args->name != RestoreFilename(words[0]) ||
      args->size != *numbers[0] || args->time != *numbers[1] ||
      args->offset != (with_offset ? *numbers[2] : 0)) {
    Fail("a file command's argument was read wrongly", text);
  }
  std::string reply = ReplyArgs(*args);
  if (with_offset) reply += " " + std::to_string(args->offset);
  const std::optional<FileArgs> again = ParseFileArgs(reply, with_offset);
  if (!again || !SameArgs(*again, *args)) {
    Fail("a reply did not give the argument back", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckWireName(text);
  CheckLocalName(text);
  CheckFileArgs(text, /*with_offset=*/false);
  CheckFileArgs(text, /*with_offset=*/true);
  return 0;
}
