#include "config/node_fields.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "config/echo_node.h"
#include "config/node_format.h"
#include "support/str.h"

namespace wavecall {

namespace {

namespace nf = node_format;
using Node = RecEchoMailNode;

struct FieldDef {
  std::string name;
  std::function<std::string(const Node&)> get;
  // Returns an empty text on success, else what is wrong with the value.
  std::function<std::string(Node*, std::string_view)> set;
};

bool ParseInt(std::string_view text, int64_t* value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string OutOfRange(std::string_view value, int64_t lo, int64_t hi) {
  return "value " + std::string(value) + " out of range " + std::to_string(lo) +
         ".." + std::to_string(hi);
}

FieldDef StringDef(std::string name, std::string Node::*member,
                   config_format::StringField field) {
  const std::size_t cap = field.capacity;
  return {std::move(name), [member](const Node& n) { return n.*member; },
          [member, cap](Node* n, std::string_view v) -> std::string {
            if (v.size() > cap) {
              return "text of " + std::to_string(v.size()) +
                     " characters too long (at most " + std::to_string(cap) +
                     ")";
            }
            n->*member = std::string(v);
            return "";
          }};
}

FieldDef BoolDef(std::string name, bool Node::*member) {
  return {std::move(name),
          [member](const Node& n) { return n.*member ? "true" : "false"; },
          [member](Node* n, std::string_view v) -> std::string {
            const std::string s = StrLower(v);
            if (s == "true" || s == "1" || s == "yes") {
              n->*member = true;
            } else if (s == "false" || s == "0" || s == "no") {
              n->*member = false;
            } else {
              return "bad boolean " + std::string(v) + " (true or false)";
            }
            return "";
          }};
}

template <typename T>
FieldDef IntDef(std::string name, T Node::*member,
                int64_t lo = std::numeric_limits<T>::min(),
                int64_t hi = std::numeric_limits<T>::max()) {
  return {std::move(name),
          [member](const Node& n) {
            return std::to_string(static_cast<int64_t>(n.*member));
          },
          [member, lo, hi](Node* n, std::string_view v) -> std::string {
            int64_t x = 0;
            if (!ParseInt(v, &x)) return "bad number " + std::string(v);
            if (x < lo || x > hi) return OutOfRange(v, lo, hi);
            n->*member = static_cast<T>(x);
            return "";
          }};
}

// A byte field whose values have names; a value without a name shows as its
// number. Numbers up to `hi` are accepted as well as names.
FieldDef EnumDef(std::string name, uint8_t Node::*member,
                 const std::vector<std::string>& names, int64_t hi) {
  return {std::move(name),
          [member, names](const Node& n) {
            const uint8_t x = n.*member;
            return x < names.size() ? names[x] : std::to_string(x);
          },
          [member, names, hi](Node* n, std::string_view v) -> std::string {
            const std::string up = StrUpper(v);
            for (std::size_t i = 0; i < names.size(); ++i) {
              if (names[i] == up) {
                n->*member = static_cast<uint8_t>(i);
                return "";
              }
            }
            int64_t x = 0;
            if (!ParseInt(v, &x)) {
              std::string known;
              for (const std::string& s : names) known += " " + s;
              return "bad value " + std::string(v) + " (one of" + known + ")";
            }
            if (x < 0 || x > hi) return OutOfRange(v, 0, hi);
            n->*member = static_cast<uint8_t>(x);
            return "";
          }};
}

template <std::size_t N>
std::vector<std::string> Names(const char* const (&names)[N]) {
  return {std::begin(names), std::end(names)};
}

FieldDef AddressDef() {
  return {"Address",
          [](const Node& n) { return Addr2Str(n.Address, /*WithPoint=*/true); },
          [](Node* n, std::string_view v) -> std::string {
            RecEchoMailAddr addr;
            std::string domain;
            if (!ParseFtnAddress(v, &addr, &domain) || !domain.empty()) {
              return "bad address " + std::string(v) +
                     " (zone:net/node or zone:net/node.point)";
            }
            n->Address = addr;
            return "";
          }};
}

const std::vector<FieldDef>& Fields() {
  static const std::vector<FieldDef> fields = {
      IntDef("RecordID", &Node::RecordID),
      StringDef("LinkName", &Node::LinkName, nf::kLinkNameField),
      BoolDef("Enabled", &Node::Enabled),
      AddressDef(),
      StringDef("Domain", &Node::Domain, nf::kDomainField),
      StringDef("BinkPServer", &Node::BinkPServer, nf::kBinkPServerField),
      BoolDef("FtpPassiveMode", &Node::FtpPassiveMode),
      // Any byte: the poller reports a type it does not know.
      EnumDef("SessionType", &Node::SessionType, Names(nf::kSessionTypeNames),
              255),
      IntDef("BinkPTimeOutSecs", &Node::BinkPTimeOutSecs),
      IntDef("BinkPFrameSize", &Node::BinkPFrameSize),
      IntDef("BinkPCramMode", &Node::BinkPCramMode, nf::kCramPlain,
             nf::kCramRequired),
      StringDef("FtpServer", &Node::FtpServer, nf::kFtpServerField),
      StringDef("FtpUser", &Node::FtpUser, nf::kFtpUserField),
      StringDef("FtpUserPassword", &Node::FtpUserPassword,
                nf::kFtpUserPasswordField),
      StringDef("FtpRemoteInDir", &Node::FtpRemoteInDir,
                nf::kFtpRemoteInDirField),
      StringDef("FtpRemoteOutDir", &Node::FtpRemoteOutDir,
                nf::kFtpRemoteOutDirField),
      IntDef("LastPolled", &Node::LastPolled),
      IntDef("TotalRxFiles", &Node::TotalRxFiles),
      IntDef("TotalRxKB", &Node::TotalRxKB),
      IntDef("TotalTxFiles", &Node::TotalTxFiles),
      IntDef("TotalTxKB", &Node::TotalTxKB),
      StringDef("LinkPassword", &Node::LinkPassword, nf::kLinkPasswordField),
      StringDef("RouteMasks", &Node::RouteMasks, nf::kRouteMasksField),
      StringDef("DirDropPath", &Node::DirDropPath, nf::kDirDropPathField),
      StringDef("DirPickupPath", &Node::DirPickupPath, nf::kDirPickupPathField),
      BoolDef("BinkPDomainOnly", &Node::BinkPDomainOnly),
      IntDef("FileBoxMode", &Node::FileBoxMode, nf::kFileBoxNone,
             nf::kFileBoxDirOnly),
      StringDef("FileBoxPath", &Node::FileBoxPath, nf::kFileBoxPathField),
      EnumDef("IPFamily", &Node::IPFamily, Names(nf::kIPFamilyNames),
              nf::kIPFamilyV6V4),
      StringDef("PollNote", &Node::PollNote, nf::kPollNoteField),
      IntDef("BinkPTLSMode", &Node::BinkPTLSMode, 0, 2),
      IntDef("FileBoxMaxKB", &Node::FileBoxMaxKB),
  };
  return fields;
}

const FieldDef* FindField(std::string_view name) {
  for (const FieldDef& f : Fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& EchoNodeFieldNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const FieldDef& f : Fields()) v.push_back(f.name);
    return v;
  }();
  return names;
}

std::string GetEchoNodeField(const RecEchoMailNode& node,
                             std::string_view name) {
  const FieldDef* f = FindField(name);
  return f == nullptr ? "" : f->get(node);
}

std::string SetEchoNodeField(RecEchoMailNode* node, std::string_view name,
                             std::string_view value) {
  const FieldDef* f = FindField(name);
  if (f == nullptr) return "unknown field " + std::string(name);
  const std::string error = f->set(node, value);
  if (!error.empty()) return std::string(name) + ": " + error;
  return "";
}

}  // namespace wavecall
