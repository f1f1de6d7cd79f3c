/*
 * Gives text access to the members of RecEchoMailNode by field name. One static table holds, per
 * field, its public description together with a getter and a setter; the small builder functions
 * below make its entries for texts, directories, booleans, integers, named codes and the address.
 * The public functions look a name up in that table and hand the work to the entry's closures. A
 * setter checks the whole value before it stores anything, so a rejected value leaves the node as
 * it was, and its message comes back as text with the field name put in front.
 */
#include "config/node_fields.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "config/echo_node.h"
#include "config/node_format.h"
#include "support/file.h"
#include "support/str.h"

namespace wavecall {

namespace {

namespace nf = node_format;
using Node = RecEchoMailNode;

// One table entry. The closures hide the member's type, so fields of different types fit in one
// vector; `info` is the part handed to callers by pointer.
struct FieldDef {
  EchoNodeFieldInfo info;
  std::function<std::string(const Node&)> get;
  // Returns an empty text on success, else what is wrong with the value.
  std::function<std::string(Node*, std::string_view)> set;
};

// Succeeds only when the whole text is one decimal number that fits 64 bits. std::from_chars
// accepts no leading "+", so one is removed first, and it stops at the first character it cannot
// use: for "12x" `end` points at the "x", short of the end of the text, and the result is false.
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

// Returns "" when `v` fits, which lets callers pass the result on as their own error text. Length
// is counted in bytes, as is the capacity in the record.
std::string TooLong(std::string_view v, std::size_t cap) {
  if (v.size() <= cap) return "";
  return "text of " + std::to_string(v.size()) +
         " characters too long (at most " + std::to_string(cap) + ")";
}

// A text field; `check` (may be empty) tells what is wrong with a value.
FieldDef StringDef(
    std::string name, std::string Node::*member,
    config_format::StringField field,
    const std::function<std::string(std::string_view)>& check = nullptr) {
  // The closures live on in the field table after this call returns, so they capture the capacity
  // and the check by value.
  const std::size_t cap = field.capacity;
  return {{std::move(name), false, {}},
          [member](const Node& n) { return n.*member; },
          [member, cap, check](Node* n, std::string_view v) -> std::string {
            // The length is tested first and `check` sees only values that fit; the member is
            // assigned after both have passed.
            std::string error = TooLong(v, cap);
            if (error.empty() && check) error = check(v);
            if (!error.empty()) return error;
            n->*member = std::string(v);
            return "";
          }};
}

// A directory field: a value without its trailing "/" gets one, so that
// file names joined to it land inside the directory.
FieldDef DirDef(std::string name, std::string Node::*member,
                config_format::StringField field) {
  FieldDef def = StringDef(std::move(name), member, field);
  def.info.directory = true;
  // Wraps a copy of the plain text setter. The slash is added before the length check, so a path
  // of 60 characters without one is too long for a field of 60. An empty value stays empty, which
  // lets a directory be cleared.
  def.set = [set = def.set](Node* n, std::string_view v) {
    return set(n, v.empty() ? std::string() : DirSlash(v));
  };
  return def;
}

// What is wrong with a port text, "" when it is a number of 1..65535.
std::string PortError(std::string_view port) {
  // Parsed as 64 bits, so 70000 is still read as a number and gets the range message instead of
  // "not a number". An empty port, as in "hub:", fails the parse.
  int64_t x = 0;
  if (!ParseInt(port, &x)) {
    return "port '" + std::string(port) + "' is not a number";
  }
  if (x < 1 || x > 65535)
    return "port " + std::string(port) + " out of range 1..65535";
  return "";
}

std::string BinkPServerError(std::string_view v) {
  // The splitter decides whether there is a port at all, because the colons of a bare IPv6 address
  // such as "2001:db8::1" do not introduce one, while "[::1]:65536" does have one and is refused
  // for its range.
  const ServerText text = SplitBinkPServerText(std::string(v));
  return text.has_port ? PortError(text.port) : "";
}

// The FTP client takes the text after the first ":" as the port.
std::string FtpServerError(std::string_view v) {
  // With "ftp.example:2121" the port text is "2121". A second colon stays in the port text and
  // makes it no number, so a bare IPv6 address is refused here, unlike in BinkPServer.
  const std::size_t colon = v.find(':');
  return colon == std::string_view::npos ? "" : PortError(v.substr(colon + 1));
}

using Values = std::vector<EchoNodeFieldValue>;

// `values` only describes the two states for callers; what is accepted on input is fixed in the
// setter, in any letter case.
FieldDef BoolDef(std::string name, bool Node::*member, Values values = {}) {
  return {{std::move(name), false, std::move(values)},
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

// Without explicit limits the range is that of the member's own type. The value is compared as 64
// bits before the cast, so the cast cannot cut anything off: for a 16-bit unsigned member 65535 is
// stored and 65536 is refused.
template <typename T>
FieldDef IntDef(std::string name, T Node::*member,
                int64_t lo = std::numeric_limits<T>::min(),
                int64_t hi = std::numeric_limits<T>::max(),
                Values values = {}) {
  return {{std::move(name), false, std::move(values)},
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
                 const std::vector<std::string>& names, int64_t hi,
                 Values values) {
  return {{std::move(name), false, std::move(values)},
          [member, names](const Node& n) {
            const uint8_t x = n.*member;
            return x < names.size() ? names[x] : std::to_string(x);
          },
          [member, names, hi](Node* n, std::string_view v) -> std::string {
            const std::string up = StrUpper(v);
            // The position of a name is the value stored, so `names` must be in the order of the
            // record's codes and in upper case: "dir" becomes "DIR", found at index 2 of the
            // session types, and 2 is stored.
            for (std::size_t i = 0; i < names.size(); ++i) {
              if (names[i] == up) {
                n->*member = static_cast<uint8_t>(i);
                return "";
              }
            }
            // Not a name, so a number is tried. With the session types and a limit of 255, "1"
            // stores the code of FTP, "7" is stored though it has no name, and "256" is out of
            // range. A text that is neither gets a message listing the known names.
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

// The array length is deduced, so a name added to an array in node_format.h is picked up here
// without a count to adjust.
template <std::size_t N>
std::vector<std::string> Names(const char* const (&names)[N]) {
  return {std::begin(names), std::end(names)};
}

FieldDef AddressDef() {
  return {{"Address", false, {}},
          [](const Node& n) { return Addr2Str(n.Address, /*WithPoint=*/true); },
          [](Node* n, std::string_view v) -> std::string {
            // Parsed into locals, because a good address may still come with a domain that is too
            // long, and then neither member may change.
            RecEchoMailAddr addr;
            std::string domain;
            if (!ParseFtnAddress(v, &addr, &domain) ||
                (v.find('@') != std::string_view::npos && domain.empty())) {
              return "bad address " + std::string(v) +
                     " (zone:net/node[.point][@domain])";
            }
            const std::string error =
                TooLong(domain, nf::kDomainField.capacity);
            if (!error.empty()) return "domain " + domain + ": " + error;
            n->Address = addr;
            // An address given without a domain leaves the node's present Domain in place.
            if (!domain.empty()) n->Domain = domain;
            return "";
          }};
}

// The table is built once, on first use, and its order is the order EchoNodeFieldNames reports, so
// a new entry belongs at its place in the record. FindField hands out pointers to the elements, so
// the vector must not change after it is built.
const std::vector<FieldDef>& Fields() {
  // The value lists only describe the codes; the limits or names passed beside them decide what is
  // accepted. A new code therefore needs both, or callers are told of a value that the setter
  // refuses.
  static const std::vector<FieldDef> fields = {
      IntDef("RecordID", &Node::RecordID),
      StringDef("LinkName", &Node::LinkName, nf::kLinkNameField),
      BoolDef("Enabled", &Node::Enabled),
      AddressDef(),
      StringDef("Domain", &Node::Domain, nf::kDomainField),
      StringDef("BinkPServer", &Node::BinkPServer, nf::kBinkPServerField,
                BinkPServerError),
      BoolDef("FtpPassiveMode", &Node::FtpPassiveMode,
              {{"false",
                "active data connections (PORT): the server "
                "connects back"},
               {"true",
                "passive data connections (PASV): wavecall "
                "connects to the server"}}),
      // Any byte: the poller reports a type it does not know.
      EnumDef("SessionType", &Node::SessionType, Names(nf::kSessionTypeNames),
              255,
              {{"BINKP", "(0) BinkP over TCP"},
               {"FTP", "(1) FTP, as a client of the link's server"},
               {"DIR", "(2) moving files between shared directories"}}),
      IntDef("BinkPTimeOutSecs", &Node::BinkPTimeOutSecs),
      IntDef("BinkPFrameSize", &Node::BinkPFrameSize),
      IntDef("BinkPCramMode", &Node::BinkPCramMode, nf::kCramPlain,
             nf::kCramRequired,
             {{"0", "the password in plain text"},
              {"1",
               "a CRAM-MD5 answer when the server offers a challenge, "
               "else plain text"},
              {"2", "CRAM-MD5 required: no session without it"}}),
      StringDef("FtpServer", &Node::FtpServer, nf::kFtpServerField,
                FtpServerError),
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
      DirDef("DirDropPath", &Node::DirDropPath, nf::kDirDropPathField),
      DirDef("DirPickupPath", &Node::DirPickupPath, nf::kDirPickupPathField),
      BoolDef("BinkPDomainOnly", &Node::BinkPDomainOnly,
              {{"false",
                "the BinkP greeting announces every address of "
                "this system"},
               {"true", "only the addresses of the link's domain"}}),
      IntDef("FileBoxMode", &Node::FileBoxMode, nf::kFileBoxNone,
             nf::kFileBoxDirOnly,
             {{"0", "no file box"},
              {"1", "sent by every transport"},
              {"2", "sent only by the shared-directory transport"}}),
      DirDef("FileBoxPath", &Node::FileBoxPath, nf::kFileBoxPathField),
      EnumDef("IPFamily", &Node::IPFamily, Names(nf::kIPFamilyNames),
              nf::kIPFamilyV6V4,
              {{"IPV4", "(0) IPv4 only"},
               {"IPV6", "(1) IPv6 only"},
               {"IPV4+IPV6",
                "(2) IPv4, or IPv6 when the host has no IPv4 "
                "address"},
               {"IPV6+IPV4",
                "(3) IPv6, or IPv4 when the host has no IPv6 "
                "address"}}),
      StringDef("PollNote", &Node::PollNote, nf::kPollNoteField),
      IntDef("BinkPTLSMode", &Node::BinkPTLSMode, 0, 2,
             {{"0", "no TLS"},
              {"1", "TLS when the server offers it, else plain TCP"},
              {"2", "TLS required: no session without it"}}),
      IntDef("FileBoxMaxKB", &Node::FileBoxMaxKB),
  };
  return fields;
}

const FieldDef* FindField(std::string_view name) {
  // Both sides are put in upper case, so "sessiontype" finds "SessionType". A plain scan is enough
  // for a table this small.
  const std::string wanted = StrUpper(name);
  for (const FieldDef& f : Fields()) {
    if (StrUpper(f.info.name) == wanted) return &f;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& EchoNodeFieldNames() {
  // Copied from the table once; the returned reference stays valid until the program ends.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const FieldDef& f : Fields()) v.push_back(f.info.name);
    return v;
  }();
  return names;
}

const EchoNodeFieldInfo* FindEchoNodeField(std::string_view name) {
  const FieldDef* f = FindField(name);
  // The pointer leads into the static table: callers do not own it and may keep it.
  return f == nullptr ? nullptr : &f->info;
}

std::string GetEchoNodeField(const RecEchoMailNode& node,
                             std::string_view name) {
  const FieldDef* f = FindField(name);
  // An empty result can also be the value of an empty text field, so a caller that must tell the
  // two apart asks FindEchoNodeField first.
  return f == nullptr ? "" : f->get(node);
}

std::string SetEchoNodeField(RecEchoMailNode* node, std::string_view name,
                             std::string_view value) {
  const FieldDef* f = FindField(name);
  if (f == nullptr) return "unknown field " + std::string(name);
  const std::string error = f->set(node, value);
  // The prefix is the table's spelling, not the caller's: "binkpserver" set to "hub:70000" gives
  // "BinkPServer: port 70000 out of range 1..65535".
  if (!error.empty()) return f->info.name + ": " + error;
  return "";
}

}  // namespace wavecall
