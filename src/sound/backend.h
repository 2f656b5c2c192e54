// The backend of the playback service, one per platform: the audio library
// and what every sound shares (backend), and for each sound the state that
// plays it once and tells when the device has really finished it (voice).
#ifndef CHIME_SOUND_BACKEND_H_
#define CHIME_SOUND_BACKEND_H_

#include <memory>

#include "sound/sound_data.h"

namespace chime {

// Loads the audio library and opens what every sound shares; true once
// sounds can be made. Repeated calls keep what is open.
bool OpenBackend();
bool BackendIsOpen();
// Every voice is destroyed first. Unloads the library unless a call into
// it may still return (see BackendQuiescent).
void CloseBackend();
// False while a thread is still inside the audio library, stuck in a
// stalled device past its deadline.
bool BackendQuiescent();

struct Voice;
// Stops the voice; never waits on a stalled device past its deadline.
void DestroyVoice(Voice* voice);
struct VoiceDeleter {
  void operator()(Voice* voice) const { DestroyVoice(voice); }
};
using UniqueVoice = std::unique_ptr<Voice, VoiceDeleter>;

// Nothing when the backend is not open or refuses the sound's format or
// size.
UniqueVoice MakeVoice(std::shared_ptr<SoundData> data);
// From the first frame, once, restarting a voice that plays.
bool StartVoice(Voice& voice);
// One step of the voice's watch: true from StartVoice until the device has
// played the last frame, or the device stalled. It may act on the stream
// (play on a buffer its device stopped early).
bool PollVoice(Voice& voice);

}  // namespace chime

#endif  // CHIME_SOUND_BACKEND_H_
