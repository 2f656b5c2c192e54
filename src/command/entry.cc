#include "command/entry.h"

#include <unistd.h>

#include "command/argument_table.h"
#include "command/commands.h"
#include "platform/arguments.h"
#include "platform/memory.h"
#include "sound/sound.h"

namespace chime {

int RunProgram(int argc, const char* const* argv) {
  SetArgumentSource(argc, argv);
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
  // A playback thread stuck in a stalled sound server may still run inside
  // the audio library: end at once, before exit handlers and library
  // destructors run under it.
  if (!SoundServiceQuiescent()) _exit(0);
  ReleaseAllBlocks();
  return 0;
}

}  // namespace chime
