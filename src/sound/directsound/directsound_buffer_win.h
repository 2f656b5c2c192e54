// One sound's buffer on DirectSound: a static buffer holding all of its
// frames and the silence after them, as directsound_buffer_layout.h lays
// them out; made, filled, played from a position, and looked at.
#ifndef CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_WIN_H_
#define CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_WIN_H_

#include <cstdint>
#include <optional>
#include <span>

#include "sound/directsound/directsound_buffer_layout.h"
#include "sound/directsound/directsound_end.h"
#include "sound/directsound/directsound_library_win.h"
#include "sound/sound_data.h"

namespace chime::directsound {

struct Buffer {
  ComPtr<IDirectSoundBuffer> com;
  BufferLayout layout;
  // The sound's own bytes it is filled from, in the data of the voice that
  // owns the buffer.
  std::span<const std::uint8_t> sound;
  // In the buffer: the sound's, and those with the silence after them.
  DWORD sound_bytes = 0;
  DWORD buffer_bytes = 0;
};

// A filled buffer for the sound, made from direct_sound once every frame
// of the sound is in. Nothing when the buffer cannot take the sound's
// format or size, or is refused.
std::optional<Buffer> OpenBuffer(
    IDirectSound& direct_sound, SoundData& data);

// Plays from position. A lost buffer (restore set, or Play answering that
// it is lost) is restored and filled again first.
bool PlayFrom(const Buffer& buffer, DWORD position,
                               bool restore);
void StopBuffer(const Buffer& buffer);

Sighting LookAt(const Buffer& buffer);

}  // namespace chime::directsound

#endif  // CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_WIN_H_
