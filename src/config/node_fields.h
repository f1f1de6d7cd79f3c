#ifndef WAVECALL_CONFIG_NODE_FIELDS_H_
#define WAVECALL_CONFIG_NODE_FIELDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace wavecall {

struct RecEchoMailNode;

// Text access to the fields of RecEchoMailNode by their names ("LinkName",
// "Address", ...), for the installation tool and tests.
//
// Text forms: booleans "true"/"false" (also "1"/"0", "yes"/"no" on input);
// numbers decimal; Address as zone:net/node[.point], on input optionally
// followed by "@domain", which sets Domain too; SessionType as BINKP, FTP or
// DIR, IPFamily as IPV4, IPV6, IPV4+IPV6 or IPV6+IPV4 (a number is accepted
// too); strings as they are. Directory fields get a trailing "/" on input;
// a port given in BinkPServer or FtpServer must be a number of 1..65535.
// Field names are accepted in any letter case.

// The field names in record order.
const std::vector<std::string>& EchoNodeFieldNames();

// One value of a coded field and what it means.
struct EchoNodeFieldValue {
  std::string value;  // as the field is written
  std::string meaning;
};

// What there is to know about a field besides its value.
struct EchoNodeFieldInfo {
  std::string name;  // as the record names it
  bool directory;    // a directory path, stored with its trailing "/"
  // Every value of a coded field; empty for the others.
  std::vector<EchoNodeFieldValue> values;
};

// The field called `name` in any letter case, or null.
const EchoNodeFieldInfo* FindEchoNodeField(std::string_view name);

// The text form of field `name` of `node`; empty for an unknown name.
std::string GetEchoNodeField(const RecEchoMailNode& node,
                             std::string_view name);

// Sets field `name` of `node` from `value`. Returns an empty text on
// success, else a message saying what is wrong (unknown field, bad address,
// value out of range, text too long for its field); `node` is unchanged
// then.
std::string SetEchoNodeField(RecEchoMailNode* node, std::string_view name,
                             std::string_view value);

}  // namespace wavecall

#endif  // WAVECALL_CONFIG_NODE_FIELDS_H_
