#include "command/entry.h"

#include <utility>

#include "command/argument_table.h"
#include "command/commands.h"
#include "platform/arguments.h"
#include "platform/delay.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "sound/sound.h"

namespace chime {

int RunProgram(std::vector<std::string> command_line) {
  SetArgumentSource(std::move(command_line));
  const ArgumentTable table = CollectArguments();
  switch (RecognizeCommand(table)) {
    case Command::kTone:
      ToneCommand(table);
      break;
    case Command::kWav:
      WavCommand(table);
      break;
    case Command::kNone:
      break;
  }
  CloseSoundService();
  RestoreTimerResolution();
  // A playback thread stuck in a stalled sound server may still run inside
  // the audio library: end at once, before exit handlers and library
  // destructors run under it.
  if (!SoundServiceQuiescent()) EndProcessNow();
  ReleaseAllBlocks();
  return 0;
}

}  // namespace chime
