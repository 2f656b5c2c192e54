// The sound device on ALSA (see device.h): each playing sound owns a PCM
// and a playback thread; the library, the PCM and the thread are modules
// of their own (alsa_library_linux.h, alsa_pcm_linux.h,
// alsa_playback_linux.h), and the end of a sound is decided in
// sound_end.h.
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "sound/alsa_library_linux.h"
#include "sound/alsa_pcm_linux.h"
#include "sound/alsa_playback_linux.h"
#include "sound/device.h"
#include "sound/sound_data.h"

namespace chime {

struct DeviceSound {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  std::optional<Device> ready_device;
  std::shared_ptr<Playback> playback;
  std::future<void> finished;
};

namespace {

// Asks the sound's playback to stop and waits for it, but not for a thread
// stuck in a stalled device past its deadline: that one is left to itself.
void StopPlayback(DeviceSound& sound) {
  if (!sound.playback) return;
  sound.playback->stop_requested.store(true);
  sound.finished.wait_until(DeadlineOf(*sound.playback));
  sound.playback.reset();
  sound.finished = {};
}

}  // namespace

bool OpenDevice() { return LoadAlsa(); }

bool DeviceIsOpen() { return AlsaLoaded(); }

void CloseDevice() { UnloadAlsa(); }

bool DeviceQuiescent() { return NoThreadRunning(AlsaThreads()); }

void DestroyDeviceSound(DeviceSound* sound) {
  StopPlayback(*sound);
  delete sound;
}

UniqueDeviceSound MakeDeviceSound(std::shared_ptr<SoundData> data) {
  if (!AlsaLoaded()) return nullptr;
  auto device = OpenPcmWithin(data->sound);
  if (!device) return nullptr;
  UniqueDeviceSound sound;
  try {
    sound.reset(new DeviceSound);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  sound->data = std::move(data);
  sound->ready_device = std::move(device);
  return sound;
}

bool PlayDeviceSound(DeviceSound& sound) {
  StopPlayback(sound);
  std::optional<Device> device = std::move(sound.ready_device);
  sound.ready_device.reset();
  if (!device) device = OpenPcmWithin(sound.data->sound);
  if (!device) return false;

  auto playback = std::make_shared<Playback>();
  playback->data = sound.data;
  playback->device = std::move(*device);
  std::future<void> finished = playback->finished.get_future();
  if (!StartPlayback(playback)) return false;
  sound.playback = std::move(playback);
  sound.finished = std::move(finished);
  return true;
}

bool DeviceSoundPlaying(const DeviceSound& sound) {
  const Playback* playback = sound.playback.get();
  return playback != nullptr && playback->playing.load() &&
         EndClock::now() <= DeadlineOf(*playback);
}

}  // namespace chime
