// The sound table behind the playback service's interface: identifiers,
// the data of each sound and the voice that plays it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/bounds.h"
#include "platform/file.h"
#include "sound/backend.h"
#include "sound/sound.h"
#include "sound/sound_data.h"

namespace chime {
namespace {

struct Sound {
  std::shared_ptr<SoundData> data;
  UniqueVoice voice;
};

std::map<SoundId, Sound> sounds;
SoundId next_id = 1;

bool readers_stopped = true;

// The identifier a making operation will use, or 0 when the request is
// neither kNewSoundId nor positive.
SoundId ChooseId(SoundId request) {
  if (request > 0) return request;
  if (request != kNewSoundId) return 0;
  while (sounds.contains(next_id)) {
    next_id = next_id == INT32_MAX ? 1 : next_id + 1;
  }
  return next_id;
}

SoundId AddSound(SoundId request, std::shared_ptr<SoundData> data) {
  if (!data) return 0;
  const SoundId id = ChooseId(request);
  ReleaseSound(id);
  UniqueVoice voice = MakeVoice(data);
  if (!voice) return 0;
  sounds[id] = Sound{std::move(data), std::move(voice)};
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

bool SoundExists(SoundId id) { return sounds.contains(id); }

bool PlaySoundOnce(SoundId id) {
  const auto it = sounds.find(id);
  return it != sounds.end() && StartVoice(*it->second.voice);
}

SoundStatus GetSoundStatus(SoundId id) {
  const auto it = sounds.find(id);
  if (it == sounds.end()) return NoSuchSound;
  return PollVoice(*it->second.voice) ? SoundPlaying : SoundStopped;
}

void ReleaseSound(SoundId id) { sounds.erase(id); }

void CloseSoundService() {
  sounds.clear();
  CloseBackend();
  readers_stopped = WaitForFileReaders(kReaderStopLimit);
}

bool SoundServiceQuiescent() { return BackendQuiescent() && readers_stopped; }

}  // namespace chime
