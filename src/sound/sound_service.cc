// The sound table behind the playback service's interface: identifiers,
// the data of each sound and the device state that plays it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "sound/device.h"
#include "sound/sound.h"
#include "sound/sound_data.h"

namespace chime {
namespace {

struct Sound {
  std::shared_ptr<SoundData> data;
  UniqueDeviceSound device;
};

std::map<SoundId, Sound> sounds;
SoundId next_id = 1;

// A released file's reader stops after its current read, which takes
// milliseconds unless the storage has stalled.
constexpr std::chrono::milliseconds kReaderStopLimit{200};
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
  UniqueDeviceSound device = MakeDeviceSound(data);
  if (!device) return 0;
  sounds[id] = Sound{std::move(data), std::move(device)};
  if (request == kNewSoundId) next_id = id == INT32_MAX ? 1 : id + 1;
  return id;
}

}  // namespace

bool OpenSoundService() { return OpenDevice(); }

SoundId SoundFromImage(SoundId request, std::span<const std::uint8_t> image) {
  if (!DeviceIsOpen() || ChooseId(request) == 0) return 0;
  return AddSound(request, SoundDataFromImage(image));
}

SoundId SoundFromFile(SoundId request, std::string_view file_name) {
  if (!DeviceIsOpen() || ChooseId(request) == 0) return 0;
  return AddSound(request, SoundDataFromFile(file_name));
}

bool SoundExists(SoundId id) { return sounds.contains(id); }

bool PlaySoundOnce(SoundId id) {
  const auto it = sounds.find(id);
  return it != sounds.end() && PlayDeviceSound(*it->second.device);
}

SoundStatus GetSoundStatus(SoundId id) {
  const auto it = sounds.find(id);
  if (it == sounds.end()) return NoSuchSound;
  return DeviceSoundPlaying(*it->second.device) ? SoundPlaying : SoundStopped;
}

void ReleaseSound(SoundId id) { sounds.erase(id); }

void CloseSoundService() {
  sounds.clear();
  CloseDevice();
  readers_stopped = WaitForFileReaders(kReaderStopLimit);
}

bool SoundServiceQuiescent() { return DeviceQuiescent() && readers_stopped; }

}  // namespace chime
