#include "binkp/file_names.h"

#include "support/file.h"
#include "support/md5.h"

namespace wavecall {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape in a wire name: a backslash and two hexadecimal digits, or
// the "\x" form some mailers (binkd among them) send, with the value they
// stand for.
struct Escape {
  std::size_t pos = std::string::npos;
  std::size_t size = 0;
  char value = 0;
};

// The first valid escape at or after `from`; pos is npos when there is
// none.
Escape FindEscape(const std::string& s, std::size_t from) {
  for (std::size_t i = s.find('\\', from); i != std::string::npos;
       i = s.find('\\', i + 1)) {
    const std::size_t digits = i + 1 < s.size() && s[i + 1] == 'x' ? 2 : 1;
    const std::size_t hi = i + digits, lo = hi + 1;
    if (lo < s.size() && HexValue(s[hi]) >= 0 && HexValue(s[lo]) >= 0) {
      return {i, digits + 2,
              static_cast<char>(HexValue(s[hi]) * 16 + HexValue(s[lo]))};
    }
  }
  return {};
}

std::string NameKey(std::string_view wire_name) {
  return Digest2String(MD5(wire_name)).substr(0, 16);
}

}  // namespace

std::string EscapeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ') {
      out += "\\20";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RestoreFilename(std::string_view name) {
  std::string s(name);
  for (Escape e = FindEscape(s, 0); e.pos != std::string::npos;
       e = FindEscape(s, 0)) {
    const std::string escape = s.substr(e.pos, e.size);
    // Every occurrence of this escape at once, as the wire form defines it.
    std::string next;
    next.reserve(s.size());
    for (std::size_t j = 0; j < s.size();) {
      if (s.compare(j, escape.size(), escape) == 0) {
        next += e.value;
        j += escape.size();
      } else {
        next += s[j++];
      }
    }
    s = std::move(next);
  }
  return s;
}

std::string PartialFileName(std::string_view wire_name, int64_t size,
                            int64_t time) {
  return NameKey(wire_name) + "-" + std::to_string(size) + "-" +
         std::to_string(time) + std::string(kPartialFileSuffix);
}

std::string PartialFilePattern(std::string_view wire_name) {
  return NameKey(wire_name) + "-*" + std::string(kPartialFileSuffix);
}

std::string RenamedFileName(std::string_view name, int counter) {
  return JustFileName(name) + "." + std::to_string(counter) + "." +
         JustFileExt(name);
}

}  // namespace wavecall
