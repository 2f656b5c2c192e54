// The process's command line as the program reads it: the arguments after
// the program's name, in order, each with every double quote removed.
#ifndef CHIME_PLATFORM_ARGUMENTS_H_
#define CHIME_PLATFORM_ARGUMENTS_H_

#include <string>
#include <vector>

namespace chime {

// Records the command line's items, the program's name first, and sets the
// iterator before the first argument.
void SetArgumentSource(std::vector<std::string> items);

int ArgumentCount();
// The next argument in order; the empty text once all are read.
std::string NextArgument();

}  // namespace chime

#endif  // CHIME_PLATFORM_ARGUMENTS_H_
