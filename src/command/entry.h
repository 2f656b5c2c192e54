// The program's one pass: collect the arguments, run at most one command,
// shut everything down. The exit status is 0 on every path.
#ifndef CHIME_COMMAND_ENTRY_H_
#define CHIME_COMMAND_ENTRY_H_

namespace chime {

int RunProgram(int argc, const char* const* argv);

}  // namespace chime

#endif  // CHIME_COMMAND_ENTRY_H_
