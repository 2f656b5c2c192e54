// The device side of the playback service, one implementation per
// platform: loading the audio library, and for each sound the device state
// that plays it once and tells when the device has really finished it.
#ifndef CHIME_SOUND_DEVICE_H_
#define CHIME_SOUND_DEVICE_H_

#include <memory>

#include "sound/sound_data.h"

namespace chime {

// Loads the audio library and opens what every sound shares; true once
// sounds can be made. Repeated calls keep what is open.
bool OpenDevice();
bool DeviceIsOpen();
// Every device sound is destroyed first. Unloads the library unless a
// call into it may still return (see DeviceQuiescent).
void CloseDevice();
// False while a thread is still inside the audio library, stuck in a
// stalled device past its deadline.
bool DeviceQuiescent();

struct DeviceSound;
// Stops the sound; never waits on a stalled device past its deadline.
void DestroyDeviceSound(DeviceSound* sound);
struct DeviceSoundDeleter {
  void operator()(DeviceSound* sound) const { DestroyDeviceSound(sound); }
};
using UniqueDeviceSound = std::unique_ptr<DeviceSound, DeviceSoundDeleter>;

// Nothing when the device is not open or refuses the sound's format or
// size.
UniqueDeviceSound MakeDeviceSound(std::shared_ptr<SoundData> data);
// From the first frame, once, restarting a sound that plays.
bool PlayDeviceSound(DeviceSound& sound);
// True from PlayDeviceSound until the device has played the last frame, or
// the device stalled.
bool DeviceSoundPlaying(const DeviceSound& sound);

}  // namespace chime

#endif  // CHIME_SOUND_DEVICE_H_
