// The backend on Linux (see backend.h): each playing voice owns a stream
// and a playback thread on the first route of route.h's list that opens
// one. The backend names no route: it sees each through its table, and
// each playback as its PlaybackControl.
#include <memory>
#include <new>
#include <utility>

#include "platform/bounds.h"
#include "sound/backend.h"
#include "sound/frames.h"
#include "sound/playback_control.h"
#include "sound/route.h"
#include "sound/sound_data.h"

namespace chime {

struct Voice {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  RouteOpened ready;
  RunningPlayback playback;
};

// Any route's library is enough; the routes after the first that loads are
// loaded by the open that reaches them.
bool OpenBackend() { return LoadFirstRoute(SoundRoutes()); }

bool BackendIsOpen() { return AnyRouteLoaded(SoundRoutes()); }

// A playback thread hands its end over before it returns, so right after
// the last sound's release it may still count as inside its library.
void CloseBackend() {
  UnloadRoutes(SoundRoutes(), SoundClock::now() + kThreadLeaveLimit);
}

bool BackendQuiescent() { return NoRouteThreadRunning(SoundRoutes()); }

void DestroyVoice(Voice* voice) {
  StopAndWait(voice->playback);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!BackendIsOpen()) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  if (!OpenOnRoutes(SoundRoutes(), *data, voice->ready)) return nullptr;
  voice->data = std::move(data);
  return voice;
}

bool StartVoice(Voice& voice) {
  StopAndWait(voice.playback);
  RouteOpened opened = std::move(voice.ready);
  voice.ready = {};
  if (opened.route == nullptr &&
      !OpenOnRoutes(SoundRoutes(), *voice.data, opened)) {
    return false;
  }
  voice.playback = opened.route->start(voice.data, std::move(opened.stream));
  return voice.playback.control != nullptr;
}

bool PollVoice(Voice& voice) {
  return StillPlayingAfterNearEnd(voice.playback);
}

}  // namespace chime
