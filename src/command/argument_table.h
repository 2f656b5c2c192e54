// The table of upper-cased command-line arguments and the recognition of
// the two commands in it.
#ifndef CHIME_COMMAND_ARGUMENT_TABLE_H_
#define CHIME_COMMAND_ARGUMENT_TABLE_H_

#include <array>
#include <string>

namespace chime {

// Slot 0 is never used; slots 1 to 10 hold the arguments in order, and a
// slot without an argument is the empty text.
inline constexpr int kArgumentSlots = 11;
using ArgumentTable = std::array<std::string, kArgumentSlots>;

enum class Command { kNone, kTone, kWav };

// Fills a table from the platform's argument source. Arguments past the
// tenth have no slot and are ignored.
ArgumentTable CollectArguments();

Command RecognizeCommand(const ArgumentTable& table);

}  // namespace chime

#endif  // CHIME_COMMAND_ARGUMENT_TABLE_H_
