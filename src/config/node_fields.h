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
// numbers decimal; Address as zone:net/node[.point]; SessionType as BINKP,
// FTP or DIR, IPFamily as IPV4, IPV6, IPV4+IPV6 or IPV6+IPV4 (a number is
// accepted too); strings as they are.

// The field names in record order.
const std::vector<std::string>& EchoNodeFieldNames();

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
