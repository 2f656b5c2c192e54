// The sound table behind the playback service's interface: identifiers,
// the data of each sound and the voice that plays it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/bounds.h"
#include "platform/file.h"
#include "sound/backend.h"
#include "sound/sound.h"
#include "sound/sound_data.h"

namespace chime {
namespace {

struct Sound {
  SoundId id = 0;
  std::shared_ptr<SoundData> data;
  UniqueVoice voice;
  std::unique_ptr<Sound> next;
};

// Every sound made and not released, newest first.
std::unique_ptr<Sound> sounds;
SoundId next_id = 1;

bool readers_stopped = true;

// The link that holds the sound id, or the empty one at the end.
std::unique_ptr<Sound>* LinkTo(SoundId id) {
  std::unique_ptr<Sound>* link = &sounds;
  while (*link && (*link)->id != id) link = &(*link)->next;
  return link;
}

Sound* FindSound(SoundId id) { return LinkTo(id)->get(); }

// The identifier a making operation will use, or 0 when the request is
// neither kNewSoundId nor positive.
SoundId ChooseId(SoundId request) {
  if (request > 0) return request;
  if (request != kNewSoundId) return 0;
  while (FindSound(next_id) != nullptr) {
    next_id = next_id == INT32_MAX ? 1 : next_id + 1;
  }
  return next_id;
}

SoundId AddSound(SoundId request, std::shared_ptr<SoundData> data) {
  if (!data) return 0;
  const SoundId id = ChooseId(request);
  ReleaseSound(id);
  std::unique_ptr<Sound> sound(new (std::nothrow) Sound);
  if (!sound) return 0;
  sound->voice = MakeVoice(data);
  if (!sound->voice) return 0;
  sound->id = id;
  sound->data = std::move(data);
  sound->next = std::move(sounds);
  sounds = std::move(sound);
  if (request == kNewSoundId) next_id = id == INT32_MAX ? 1 : id + 1;
  return id;
}

}  // namespace

bool OpenSoundService() { return OpenBackend(); }

SoundId SoundFromImage(SoundId request, std::span<const std::uint8_t> image) {
  if (!BackendIsOpen() || ChooseId(request) == 0) return 0;
  return AddSound(request, SoundDataFromImage(image));
}

SoundId SoundFromFile(SoundId request, std::string_view file_name) {
  if (!BackendIsOpen() || ChooseId(request) == 0) return 0;
  return AddSound(request, SoundDataFromFile(file_name));
}

bool SoundExists(SoundId id) { return FindSound(id) != nullptr; }

bool PlaySoundOnce(SoundId id) {
  Sound* const sound = FindSound(id);
  return sound != nullptr && StartVoice(*sound->voice);
}

SoundStatus GetSoundStatus(SoundId id) {
  Sound* const sound = FindSound(id);
  if (sound == nullptr) return NoSuchSound;
  return PollVoice(*sound->voice) ? SoundPlaying : SoundStopped;
}

void ReleaseSound(SoundId id) {
  std::unique_ptr<Sound>* const link = LinkTo(id);
  if (*link) *link = std::move((*link)->next);
}

void CloseSoundService() {
  while (sounds) sounds = std::move(sounds->next);
  CloseBackend();
  readers_stopped = WaitForFileReaders(kReaderStopLimit);
}

bool SoundServiceQuiescent() { return BackendQuiescent() && readers_stopped; }

}  // namespace chime
