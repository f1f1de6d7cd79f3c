#ifndef WAVECALL_APP_SEARCH_COMMAND_H_
#define WAVECALL_APP_SEARCH_COMMAND_H_

#include <string>

namespace wavecall {

// SEARCH: prints the nodelist entries matching SearchText (an address
// pattern or a text) as a table.
void SearchNodelist(const std::string& SearchText);

}  // namespace wavecall

#endif  // WAVECALL_APP_SEARCH_COMMAND_H_
