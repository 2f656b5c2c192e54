// The backend on DirectSound (see backend.h): each voice owns a static
// buffer holding all of its frames and decides its end from its play cursor
// and status. The library and its hidden window, the buffer and its end
// are the route's own modules (directsound/).
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/bounds.h"
#include "sound/backend.h"
#include "sound/directsound/directsound_buffer_win.h"
#include "sound/directsound/directsound_end.h"
#include "sound/directsound/directsound_library_win.h"
#include "sound/playback_control.h"
#include "sound/sound_data.h"

namespace chime {

struct Voice {
  std::shared_ptr<SoundData> data;
  directsound::Buffer buffer;
  directsound::End end;
};

bool OpenBackend() { return directsound::Open(); }

bool BackendIsOpen() { return directsound::IsOpen(); }

void CloseBackend() { directsound::Close(); }

bool BackendQuiescent() { return directsound::Quiescent(); }

void DestroyVoice(Voice* voice) {
  if (voice->buffer.com) directsound::StopBuffer(voice->buffer);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!directsound::IsOpen()) return nullptr;
  std::optional<directsound::Buffer> buffer =
      directsound::OpenBuffer(directsound::Device(), *data);
  if (!buffer) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  voice->data = std::move(data);
  voice->buffer = std::move(*buffer);
  voice->end.sound_bytes = voice->buffer.sound_bytes;
  voice->end.buffer_bytes = voice->buffer.buffer_bytes;
  voice->end.bytes_per_second = voice->buffer.layout.bytes_per_second;
  return voice;
}

bool StartVoice(Voice& voice) {
  directsound::StopBuffer(voice.buffer);
  directsound::NoteStopped(voice.end);
  if (!directsound::PlayFrom(voice.buffer, 0, false)) return false;
  directsound::NoteStarted(voice.end, SoundClock::now());
  return true;
}

// A sound found playing on whose end is due before the next poll is
// looked at again then (NearEndWaitUntil), so that the status turns to
// stopped with the sound rather than a poll later.
bool PollVoice(Voice& voice) {
  if (!voice.end.playing) return false;
  directsound::Sighting seen = directsound::LookAt(voice.buffer);
  directsound::Action action = directsound::NextAction(voice.end, seen);
  if (action.kind == directsound::Action::kKeepPlaying) {
    if (const std::optional<SoundClock::time_point> until =
            NearEndWaitUntil(directsound::ExpectedEnd(voice.end, seen),
                             seen.now, seen.now + kNearEndWait)) {
      std::this_thread::sleep_until(*until);
      seen = directsound::LookAt(voice.buffer);
      action = directsound::NextAction(voice.end, seen);
    }
  }
  switch (action.kind) {
    case directsound::Action::kKeepPlaying:
      return true;
    case directsound::Action::kPlayOn:
      if (directsound::PlayFrom(voice.buffer, action.position,
                                    action.restore)) {
        return true;
      }
      directsound::NoteStopped(voice.end);
      return false;
    case directsound::Action::kStopped:
      // A sound that ended with the buffer still playing the silence after
      // the sound leaves it stopped; a stalled one goes on watching.
      if (!voice.end.playing) directsound::StopBuffer(voice.buffer);
      return false;
  }
  return false;
}

}  // namespace chime
