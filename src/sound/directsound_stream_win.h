// One sound's stream on DirectSound: a static buffer holding all of its
// frames, as buffer_layout.h lays them out, and the silence after them;
// made, filled, played from a position, and looked at.
#ifndef CHIME_SOUND_DIRECTSOUND_STREAM_H_
#define CHIME_SOUND_DIRECTSOUND_STREAM_H_

#include <cstdint>
#include <optional>
#include <span>

#include "sound/buffer_layout.h"
#include "sound/cursor_watch.h"
#include "sound/directsound_library_win.h"
#include "sound/sound_data.h"

namespace chime {

struct Stream {
  ComPtr<IDirectSoundBuffer> buffer;
  BufferLayout layout;
  // The sound's own bytes it is filled from, in the data of the voice that
  // owns the stream.
  std::span<const std::uint8_t> sound;
  // In the buffer: the sound's, and those with the silence after them.
  DWORD sound_bytes = 0;
  DWORD buffer_bytes = 0;
};

// A filled buffer for the sound, made from direct_sound once every frame
// of the sound is in. Nothing when the buffer cannot take the sound's
// format or size, or is refused.
std::optional<Stream> OpenStream(IDirectSound& direct_sound, SoundData& data);

// Plays from position. A lost buffer (restore set, or Play answering that
// it is lost) is restored and filled again first.
bool PlayStreamFrom(const Stream& stream, DWORD position, bool restore);
void StopStream(const Stream& stream);

BufferReading ReadStream(const Stream& stream);

}  // namespace chime

#endif  // CHIME_SOUND_DIRECTSOUND_STREAM_H_
