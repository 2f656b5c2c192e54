// The playback service: opens the default audio device, makes sounds from
// RIFF/WAVE images in memory or from WAV files, plays each once and reports
// when it has really finished. The platform's backend sits behind this header.
//
// Layout: src/sound/ is the core every route shares, and each route has a
// folder of its own (alsa/, pulse/, directsound/). The core includes no
// route, no route includes another's, and only backend_<platform>.cc binds
// routes to the service.
#ifndef CHIME_SOUND_SOUND_H_
#define CHIME_SOUND_SOUND_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace chime {

using SoundId = std::int32_t;

// Passed where an identifier is requested: the service allocates a new one.
inline constexpr SoundId kNewSoundId = -1;

enum SoundStatus : std::int32_t {
  SoundStopped = 0,
  SoundPlaying = 1,
  SoundPaused = 2,  // never reported; kept so the values stay fixed
  NoSuchSound = 3,
};

// Nonzero once the device can be used. Callers may ignore the result: every
// later call then simply makes no sound.
bool OpenSoundService();

// Both return a new SoundId (never 0) for kNewSoundId, or 0 when no sound
// was made. The bytes are copied (image) or taken over (file) at once.
SoundId SoundFromImage(SoundId request, std::span<const std::uint8_t> image);
SoundId SoundFromFile(SoundId request, std::string_view file_name);

bool SoundExists(SoundId id);
bool PlaySoundOnce(SoundId id);
SoundStatus GetSoundStatus(SoundId id);
void ReleaseSound(SoundId id);
void CloseSoundService();

// False while a playback thread whose device stalled is still inside the
// audio library. The process should then end with _exit: exit handlers and
// library destructors must not run under that thread.
bool SoundServiceQuiescent();

}  // namespace chime

#endif  // CHIME_SOUND_SOUND_H_
