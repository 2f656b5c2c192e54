// The backend on DirectSound (see backend.h): each voice owns a stream (a
// static buffer holding all of its frames) and watches it through its play
// cursor and status. The library and its hidden window, the stream and the
// watch are modules of their own (directsound_library_win.h,
// directsound_stream_win.h, cursor_watch.h).
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "sound/backend.h"
#include "sound/cursor_watch.h"
#include "sound/directsound_library_win.h"
#include "sound/directsound_stream_win.h"
#include "sound/sound_data.h"

namespace chime {

struct Voice {
  std::shared_ptr<SoundData> data;
  Stream stream;
  CursorWatch watch;
};

bool OpenBackend() { return OpenDirectSound(); }

bool BackendIsOpen() { return DirectSoundOpen(); }

void CloseBackend() { CloseDirectSound(); }

bool BackendQuiescent() { return DirectSoundQuiescent(); }

void DestroyVoice(Voice* voice) {
  if (voice->stream.buffer) StopStream(voice->stream);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!DirectSoundOpen()) return nullptr;
  std::optional<Stream> stream = OpenStream(DirectSound(), *data);
  if (!stream) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  voice->data = std::move(data);
  voice->stream = std::move(*stream);
  voice->watch.sound_bytes = voice->stream.sound_bytes;
  voice->watch.buffer_bytes = voice->stream.buffer_bytes;
  voice->watch.bytes_per_second = voice->stream.layout.bytes_per_second;
  return voice;
}

bool StartVoice(Voice& voice) {
  StopStream(voice.stream);
  StopCursorWatch(voice.watch);
  if (!PlayStreamFrom(voice.stream, 0, false)) return false;
  StartCursorWatch(voice.watch, WatchClock::now());
  return true;
}

bool PollVoice(Voice& voice) {
  if (!voice.watch.playing) return false;
  const BufferAction action =
      NextBufferAction(voice.watch, ReadStream(voice.stream));
  switch (action.kind) {
    case BufferAction::kKeepPlaying:
      return true;
    case BufferAction::kPlayOn:
      if (PlayStreamFrom(voice.stream, action.position, action.restore)) {
        return true;
      }
      StopCursorWatch(voice.watch);
      return false;
    case BufferAction::kStopped:
      return false;
  }
  return false;
}

}  // namespace chime
