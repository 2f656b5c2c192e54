/*
 * Moves the arguments into numbered slots, upper-cased so that the exact comparisons in
 * RecognizeCommand accept any letter case; filling stops at the last slot or argument.
 */
#include "command/argument_table.h"

#include "platform/arguments.h"
#include "platform/text.h"

namespace chime {

ArgumentTable CollectArguments() {
  ArgumentTable table;
  for (int i = 1; i < kArgumentSlots && ArgumentCount() >= i; ++i) {
    table[i] = UpperCase(NextArgument());
  }
  return table;
}

Command RecognizeCommand(const ArgumentTable& table) {
  if (table[1] != "PLAY") return Command::kNone;
  if (table[2] == "TONE") return Command::kTone;
  if (table[2] == "WAV") return Command::kWav;
  return Command::kNone;
}

}  // namespace chime
