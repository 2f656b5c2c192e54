// The program's one pass: collect the arguments, run at most one command,
// shut everything down. The exit status is 0 on every path.
#ifndef CHIME_COMMAND_ENTRY_H_
#define CHIME_COMMAND_ENTRY_H_

#include <string>
#include <vector>

namespace chime {

// command_line: its items, the program's name first.
int RunProgram(std::vector<std::string> command_line);

}  // namespace chime

#endif  // CHIME_COMMAND_ENTRY_H_
