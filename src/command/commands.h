// The two commands, PLAY TONE and PLAY WAV, and the wait that both end in:
// play the sound once and return when it has stopped.
#ifndef CHIME_COMMAND_COMMANDS_H_
#define CHIME_COMMAND_COMMANDS_H_

#include "command/argument_table.h"
#include "sound/sound.h"

namespace chime {

struct ToneSettings {
  float frequency;  // hertz, as read
  float duration;   // seconds
};

// Reads slots 3 to 7 as "frequency,duration" or "frequency,x,duration",
// duration in milliseconds, spaces anywhere. No range checks: the
// synthesizer's limits decide what is heard.
ToneSettings ToneSettingsFromTable(const ArgumentTable& table);

void ToneCommand(const ArgumentTable& table);
void WavCommand(const ArgumentTable& table);

// Plays the sound once if it exists, polls every 10 ms while it plays and
// releases it. Any status but SoundPlaying ends the wait, so an identifier
// that names no sound returns after the first poll.
void PlayAndWait(SoundId id);

}  // namespace chime

#endif  // CHIME_COMMAND_COMMANDS_H_
