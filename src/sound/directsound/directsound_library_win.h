// DirectSound, loaded at run time so that a system without DSOUND.DLL, or
// without any audio device, simply has no sound: the library, the hidden
// window its cooperative level is bound to, and the IDirectSound every
// buffer is made from, whose release is waited for a bounded time.
#ifndef CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_LIBRARY_WIN_H_
#define CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_LIBRARY_WIN_H_

// Windows' headers go in this order, each needing the ones before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>
// clang-format on

#include <memory>

namespace chime::directsound {

template <typename T>
struct ComReleaser {
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComReleaser<T>>;

// True once DirectSound is open at the priority cooperative level.
// Repeated calls keep what is open.
bool Open();
bool IsOpen();
// Every buffer is released first. Past the release's bound the library
// and the window stay for the rest of the process (see
// Quiescent).
void Close();
// False while a release of DirectSound has not returned.
bool Quiescent();

// Valid while IsOpen.
IDirectSound& Device();

}  // namespace chime::directsound

#endif  // CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_LIBRARY_WIN_H_
