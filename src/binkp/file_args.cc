/*
 * Turns the argument text of a file command into a FileArgs and builds the reply text from one.
 * ParseFileArgs splits off three or four words, converts the numeric ones and gives up as a whole
 * if one of them is bad, so a caller never gets a half-filled result. The name is kept both
 * restored and as received, because ReplyArgs has to echo the received form.
 */
#include "binkp/file_args.h"

#include <charconv>
#include <vector>

#include "binkp/file_names.h"

namespace wavecall {
namespace {

// Up to `count` space-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < count) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    // The last word may have no space after it; find then gives npos, which min cuts to the end of
    // the text.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<int64_t> Number(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  int64_t value = 0;
  const char* last = word.data() + word.size();
  const auto [end, ec] = std::from_chars(word.data(), last, value);
  // from_chars stops quietly at the first non-digit, so "7x" parses as 7 and only the end check
  // rejects it.
  if (word.empty() || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FileArgs> ParseFileArgs(std::string_view text, bool with_offset) {
  const std::size_t count = with_offset ? 4 : 3;
  const std::vector<std::string_view> words = Words(text, count);
  if (words.size() < count) return std::nullopt;
  const std::optional<int64_t> size = Number(words[1]);
  const std::optional<int64_t> time = Number(words[2]);
  const std::optional<int64_t> offset =
      with_offset ? Number(words[3]) : std::optional<int64_t>(0);
  if (!size || !time || !offset || *size < 0 || *offset < -1) {
    return std::nullopt;
  }
  FileArgs args;
  args.word = std::string(words[0]);
  args.name = RestoreFilename(words[0]);
  args.size = *size;
  args.time = *time;
  args.offset = *offset;
  return args;
}

std::string ReplyArgs(const FileArgs& args) {
  return args.word + " " + std::to_string(args.size) + " " +
         std::to_string(args.time);
}

}  // namespace wavecall
