// The backend on DirectSound (see backend.h): each voice owns a static
// buffer holding all of its frames and watches it through its play cursor
// and status. The library and its hidden window, the buffer and the watch
// are the route's own modules (directsound/).
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "sound/backend.h"
#include "sound/directsound/directsound_buffer_win.h"
#include "sound/directsound/directsound_cursor_watch.h"
#include "sound/directsound/directsound_library_win.h"
#include "sound/sound_data.h"

namespace chime {

struct Voice {
  std::shared_ptr<SoundData> data;
  DirectSoundBuffer buffer;
  CursorWatch watch;
};

bool OpenBackend() { return OpenDirectSound(); }

bool BackendIsOpen() { return DirectSoundOpen(); }

void CloseBackend() { CloseDirectSound(); }

bool BackendQuiescent() { return DirectSoundQuiescent(); }

void DestroyVoice(Voice* voice) {
  if (voice->buffer.com) StopDirectSoundBuffer(voice->buffer);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!DirectSoundOpen()) return nullptr;
  std::optional<DirectSoundBuffer> buffer =
      OpenDirectSoundBuffer(DirectSound(), *data);
  if (!buffer) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  voice->data = std::move(data);
  voice->buffer = std::move(*buffer);
  voice->watch.sound_bytes = voice->buffer.sound_bytes;
  voice->watch.buffer_bytes = voice->buffer.buffer_bytes;
  voice->watch.bytes_per_second = voice->buffer.layout.bytes_per_second;
  return voice;
}

bool StartVoice(Voice& voice) {
  StopDirectSoundBuffer(voice.buffer);
  StopCursorWatch(voice.watch);
  if (!PlayDirectSoundBufferFrom(voice.buffer, 0, false)) return false;
  StartCursorWatch(voice.watch, SoundClock::now());
  return true;
}

bool PollVoice(Voice& voice) {
  if (!voice.watch.playing) return false;
  const BufferAction action =
      NextBufferAction(voice.watch, LookAtDirectSoundBuffer(voice.buffer));
  switch (action.kind) {
    case BufferAction::kKeepPlaying:
      return true;
    case BufferAction::kPlayOn:
      if (PlayDirectSoundBufferFrom(voice.buffer, action.position,
                                    action.restore)) {
        return true;
      }
      StopCursorWatch(voice.watch);
      return false;
    case BufferAction::kStopped:
      // A watch that ended with the buffer still playing the silence after
      // the sound leaves it stopped; a stalled one goes on watching.
      if (!voice.watch.playing) StopDirectSoundBuffer(voice.buffer);
      return false;
  }
  return false;
}

}  // namespace chime
