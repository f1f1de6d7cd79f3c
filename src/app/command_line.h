#ifndef WAVECALL_APP_COMMAND_LINE_H_
#define WAVECALL_APP_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace wavecall {

// The whole program: loads the configuration, takes the instance lock,
// runs the one command of `args` (the arguments after the program name,
// options first) and returns the exit code.
int WavecallMain(const std::vector<std::string>& args);

// The usage text, one element per console line.
std::vector<std::string> UsageText();

}  // namespace wavecall

#endif  // WAVECALL_APP_COMMAND_LINE_H_
