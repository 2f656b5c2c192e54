// The sound device on DirectSound. DSOUND.DLL is loaded at run time, so a
// system without it, or without any audio device, simply has no sound.
// The library's cooperative level is bound to a hidden 1x1 popup window of
// the process's own; each sound is one static buffer holding all its
// frames, played from the first byte and watched through its status and
// play cursor.
// Windows' headers go in this order, each needing the ones before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/bounded_call.h"
#include "sound/device.h"
#include "sound/sound_data.h"
#include "sound/wav_chunks.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr wchar_t kLibraryName[] = L"DSOUND.DLL";
constexpr char kCreateFunction[] = "DirectSoundCreate";
constexpr wchar_t kWindowClass[] = L"MultimediaBase Class";

constexpr std::uint16_t kTagPcm = WAVE_FORMAT_PCM;
constexpr std::uint16_t kTagFloat = WAVE_FORMAT_IEEE_FLOAT;
constexpr std::uint16_t kTagExtensible = WAVE_FORMAT_EXTENSIBLE;
constexpr WORD kExtensibleExtensionSize =
    sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// DirectSound reports a sound stopped once its mixer has taken the last
// byte, not once the device has played it. In Wine's DirectSound the play
// cursor is the mixer's position: the mixer keeps its own 80 ms stream
// buffer in mmdevapi full, and the audio driver holds another period or
// two behind that (winealsa's hidden frames, then ALSA and the sound
// server), so "stopped" came 73 to 107 ms before the last frame was heard
// on paced JACK sinks. Windows' own DirectSound mixes ahead the same way,
// by less. So every buffer carries this much silence after the sound: by
// the time the mixer has taken the silence, the device has played every
// frame of the sound itself, and what it then plays of the silence is not
// heard as a sound. No cursor DirectSound offers tells more than this;
// the figure covers the largest lead measured, with a little to spare.
constexpr auto kDeviceLead = 125ms;
// A play cursor that has not moved for kStallLimit belongs to a device
// that stalled; the sound then counts as stopped. Releasing DirectSound is
// waited for as long.

// When the default device changes (headphones plugged in, a headset
// connecting), DirectSound moves to the new one and a playing buffer can
// stop before its end; it is played on from where it stopped, this many
// times at most, and only while its cursor moves within the stall limit.
constexpr int kMaxResumes = 3;

// Not in mingw-w64's headers. A play cursor without the adjustments made
// for old programs (Vista and later; refused elsewhere).
constexpr DWORD kTruePlayPosition = 0x00080000;
// A lost device, as the audio engine reports it through DirectSound.
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);

using CreateFunction = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);

template <typename T>
struct ComReleaser {
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComReleaser<T>>;

struct LibraryFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueLibrary =
    std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

struct WindowDestroyer {
  void operator()(HWND window) const { DestroyWindow(window); }
};
using UniqueWindow =
    std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

class WindowClass {
 public:
  WindowClass() = default;
  explicit WindowClass(HINSTANCE instance) : instance_(instance) {}
  WindowClass(WindowClass&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)) {}
  WindowClass& operator=(WindowClass&& other) noexcept {
    std::swap(instance_, other.instance_);
    return *this;
  }
  ~WindowClass() {
    if (instance_ != nullptr) UnregisterClassW(kWindowClass, instance_);
  }
  bool registered() const { return instance_ != nullptr; }

 private:
  HINSTANCE instance_ = nullptr;
};

// Declared in the order of opening, so that the members go in the reverse
// one: every COM object, then the window, the class and the library.
struct Service {
  UniqueLibrary library;
  WindowClass window_class;
  UniqueWindow window;
  ComPtr<IDirectSound> direct_sound;
};

std::optional<Service> service;

// A release of DirectSound that has not returned yet.
ThreadCount release_threads;

std::optional<Service> OpenService() {
  Service opened;
  opened.library.reset(LoadLibraryW(kLibraryName));
  if (!opened.library) return std::nullopt;
  const auto create = reinterpret_cast<CreateFunction>(reinterpret_cast<void*>(
      GetProcAddress(opened.library.get(), kCreateFunction)));
  if (create == nullptr) return std::nullopt;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0) return std::nullopt;
  opened.window_class = WindowClass(instance);
  // Never shown: it exists only to carry the cooperative level.
  opened.window.reset(CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 1,
                                      1, nullptr, nullptr, instance, nullptr));
  if (!opened.window) return std::nullopt;

  IDirectSound* direct_sound = nullptr;
  if (FAILED(create(nullptr, &direct_sound, nullptr)) ||
      direct_sound == nullptr) {
    return std::nullopt;
  }
  opened.direct_sound.reset(direct_sound);
  if (FAILED(opened.direct_sound->SetCooperativeLevel(opened.window.get(),
                                                      DSSCL_PRIORITY))) {
    return std::nullopt;
  }
  return opened;
}

// The "fmt " body as DirectSound takes it: the plain structure for PCM and
// float, the extensible one with its extension for the extensible tag.
// Nothing for any other tag (A-law, mu-law), which it does not mix.
std::optional<WAVEFORMATEXTENSIBLE> FormatOf(const WavSound& sound) {
  if (sound.format_tag != kTagPcm && sound.format_tag != kTagFloat &&
      sound.format_tag != kTagExtensible) {
    return std::nullopt;
  }
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = sound.format_tag;
  format.Format.nChannels = static_cast<WORD>(sound.channels);
  format.Format.nSamplesPerSec = sound.rate;
  format.Format.nAvgBytesPerSec = sound.bytes_per_second;
  format.Format.nBlockAlign = static_cast<WORD>(sound.bytes_per_frame);
  format.Format.wBitsPerSample = sound.bits_per_sample;
  if (sound.format_tag == kTagExtensible) {
    format.Format.cbSize = kExtensibleExtensionSize;
    format.Samples.wValidBitsPerSample = sound.valid_bits;
    format.dwChannelMask = sound.channel_mask;
    static_assert(sizeof format.SubFormat == sizeof sound.subformat);
    std::memcpy(&format.SubFormat, sound.subformat.data(),
                sound.subformat.size());
  }
  return format;
}

// Bytes of silence after the sound, whole frames.
std::size_t TailBytes(const WavSound& sound) {
  const auto frames = static_cast<std::size_t>(
      sound.rate * std::chrono::duration<double>(kDeviceLead).count() + 0.5);
  return frames * sound.bytes_per_frame;
}

}  // namespace

struct DeviceSound {
  std::shared_ptr<SoundData> data;
  ComPtr<IDirectSoundBuffer> buffer;
  std::size_t sound_bytes = 0;
  mutable bool started = false;
  // The stall watch: the play cursor last seen and when it last moved.
  mutable DWORD last_cursor = 0;
  mutable Clock::time_point last_progress;
  // When the buffer was last seen playing, and how often it was played on
  // after stopping early.
  mutable Clock::time_point last_seen_playing;
  mutable int resumes = 0;
};

namespace {

// Copies the sound into the whole buffer, silence after it.
bool Fill(const DeviceSound& sound, DWORD buffer_bytes) {
  void* first = nullptr;
  void* second = nullptr;
  DWORD first_bytes = 0;
  DWORD second_bytes = 0;
  HRESULT result =
      sound.buffer->Lock(0, buffer_bytes, &first, &first_bytes, &second,
                         &second_bytes, DSBLOCK_ENTIREBUFFER);
  if (result == DSERR_BUFFERLOST && SUCCEEDED(sound.buffer->Restore())) {
    result = sound.buffer->Lock(0, buffer_bytes, &first, &first_bytes, &second,
                                &second_bytes, DSBLOCK_ENTIREBUFFER);
  }
  if (FAILED(result) || first_bytes < buffer_bytes) {
    if (SUCCEEDED(result)) {
      sound.buffer->Unlock(first, first_bytes, second, second_bytes);
    }
    return false;
  }
  auto* const bytes = static_cast<std::uint8_t*>(first);
  std::memcpy(bytes, sound.data->sound.frames.data(), sound.sound_bytes);
  std::memset(bytes + sound.sound_bytes,
              SilenceByte(sound.data->sound.encoding),
              buffer_bytes - sound.sound_bytes);
  return SUCCEEDED(
      sound.buffer->Unlock(first, first_bytes, second, second_bytes));
}

DWORD BufferBytes(const DeviceSound& sound) {
  return static_cast<DWORD>(sound.sound_bytes + TailBytes(sound.data->sound));
}

bool LostDevice(HRESULT result) {
  return result == DSERR_BUFFERLOST || result == kDeviceInvalidated;
}

// Plays from position; a buffer whose memory was taken away (another
// program took the device exclusively, the device went) is restored and
// refilled once first.
bool PlayFrom(const DeviceSound& sound, DWORD position, bool lost) {
  if (lost &&
      (FAILED(sound.buffer->Restore()) || !Fill(sound, BufferBytes(sound)))) {
    return false;
  }
  if (FAILED(sound.buffer->SetCurrentPosition(position))) return false;
  HRESULT result = sound.buffer->Play(0, 0, 0);
  if (!lost && LostDevice(result)) {
    if (FAILED(sound.buffer->Restore()) || !Fill(sound, BufferBytes(sound)) ||
        FAILED(sound.buffer->SetCurrentPosition(position))) {
      return false;
    }
    result = sound.buffer->Play(0, 0, 0);
  }
  return SUCCEEDED(result);
}

// A buffer that plays to its end stops with its cursor back at 0, after
// the mixer has taken the silence. One found stopped (or lost) with its
// cursor still inside the sound, no earlier than last seen, and in less
// time than the rest of the buffer lasts, was stopped by its device: it is
// played on from there, or from the cursor last seen when the buffer
// cannot tell.
bool PlayOnAfterEarlyStop(const DeviceSound& sound, std::optional<DWORD> cursor,
                          bool lost) {
  if (sound.resumes >= kMaxResumes) return false;
  const Clock::time_point now = Clock::now();
  if (now - sound.last_progress > kStallLimit) return false;
  const DWORD position = cursor.value_or(sound.last_cursor);
  if (position < sound.last_cursor || position >= sound.sound_bytes) {
    return false;
  }
  const std::chrono::duration<double> rest(
      static_cast<double>(BufferBytes(sound) - sound.last_cursor) /
      sound.data->sound.bytes_per_second);
  if (now - sound.last_seen_playing >= rest) return false;
  ++sound.resumes;
  if (!PlayFrom(sound, position, lost)) return false;
  sound.last_seen_playing = now;
  return true;
}

}  // namespace

bool OpenDevice() {
  if (service) return true;
  service = OpenService();
  return service.has_value();
}

bool DeviceIsOpen() { return service.has_value(); }

// Releasing DirectSound closes the audio driver's stream, which waits for
// a sound server that has stopped (Wine's ALSA driver on a stopped JACK
// server waits until it runs again; its play cursor meanwhile went on, so
// nothing looked stalled). So the release runs on a thread of its own and
// is waited for at most kStallLimit, answering the window's messages; past
// that the thread is left inside the library, which stays loaded, and
// DeviceQuiescent says so. The window belongs to this thread and goes only
// once the release is done. Without a thread the release happens here,
// unbounded, as the call's work is destroyed unrun.
void CloseDevice() {
  if (!service) return;
  const bool released =
      CallWithin(release_threads, kStallLimit,
                 [direct_sound = std::move(service->direct_sound)]() mutable {
                   direct_sound.reset();
                   return true;
                 })
          .has_value() ||
      NoThreadRunning(release_threads);
  if (!released) {
    // The library and the window it is bound to stay (the class then stays
    // registered too) for the rest of the process.
    static_cast<void>(service->library.release());
    static_cast<void>(service->window.release());
  }
  service.reset();
}

bool DeviceQuiescent() { return NoThreadRunning(release_threads); }

void DestroyDeviceSound(DeviceSound* sound) {
  if (sound->buffer) sound->buffer->Stop();
  delete sound;
}

UniqueDeviceSound MakeDeviceSound(std::shared_ptr<SoundData> data) {
  if (!service) return nullptr;
  const std::optional<WAVEFORMATEXTENSIBLE> format = FormatOf(data->sound);
  if (!format) return nullptr;
  // A static buffer holds the whole sound, so a file is read to its end
  // first; one too large for any buffer is refused before it is read.
  const std::size_t tail_bytes = TailBytes(data->sound);
  if (tail_bytes > DSBSIZE_MAX ||
      data->sound.frames.size() > DSBSIZE_MAX - tail_bytes) {
    return nullptr;
  }
  const std::size_t sound_bytes = AllBytesReady(*data);
  if (sound_bytes == 0) return nullptr;

  UniqueDeviceSound sound;
  try {
    sound.reset(new DeviceSound);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  sound->data = std::move(data);
  sound->sound_bytes = sound_bytes;

  DSBUFFERDESC description{};
  description.dwSize = sizeof description;
  // Kept audible while the process has no focused window, which it never
  // has; the play cursor is the precise one.
  description.dwFlags = DSBCAPS_STATIC | DSBCAPS_GLOBALFOCUS |
                        DSBCAPS_GETCURRENTPOSITION2 | kTruePlayPosition;
  description.dwBufferBytes = BufferBytes(*sound);
  WAVEFORMATEXTENSIBLE wave_format = *format;
  description.lpwfxFormat = &wave_format.Format;
  IDirectSoundBuffer* buffer = nullptr;
  HRESULT created =
      service->direct_sound->CreateSoundBuffer(&description, &buffer, nullptr);
  if (FAILED(created)) {
    // Where the true play position is not offered, the adjusted one.
    description.dwFlags &= ~kTruePlayPosition;
    buffer = nullptr;
    created = service->direct_sound->CreateSoundBuffer(&description, &buffer,
                                                       nullptr);
  }
  if (FAILED(created) || buffer == nullptr) return nullptr;
  sound->buffer.reset(buffer);
  if (!Fill(*sound, description.dwBufferBytes)) return nullptr;
  return sound;
}

bool PlayDeviceSound(DeviceSound& sound) {
  sound.buffer->Stop();
  sound.started = false;
  if (!PlayFrom(sound, 0, false)) return false;
  sound.started = true;
  sound.last_cursor = 0;
  sound.last_progress = Clock::now();
  sound.last_seen_playing = sound.last_progress;
  sound.resumes = 0;
  return true;
}

bool DeviceSoundPlaying(const DeviceSound& sound) {
  if (!sound.started) return false;
  // The cursor first: a buffer that reaches its end between the two calls
  // then shows a cursor in its silence and a stopped status, never a
  // playing status with its cursor back at 0, which would look like a stop
  // at the start once the status caught up.
  DWORD cursor = 0;
  const HRESULT got_cursor = sound.buffer->GetCurrentPosition(&cursor, nullptr);
  DWORD status = 0;
  const HRESULT got_status = sound.buffer->GetStatus(&status);
  const bool lost =
      LostDevice(got_status) || LostDevice(got_cursor) ||
      (SUCCEEDED(got_status) && (status & DSBSTATUS_BUFFERLOST) != 0);
  if (lost || (SUCCEEDED(got_status) && (status & DSBSTATUS_PLAYING) == 0)) {
    if ((lost || SUCCEEDED(got_cursor)) &&
        PlayOnAfterEarlyStop(
            sound, SUCCEEDED(got_cursor) ? std::optional(cursor) : std::nullopt,
            lost)) {
      return true;
    }
    sound.started = false;
    return false;
  }
  if (FAILED(got_status) || FAILED(got_cursor)) {
    sound.started = false;
    return false;
  }
  const Clock::time_point now = Clock::now();
  sound.last_seen_playing = now;
  if (cursor != sound.last_cursor) {
    sound.last_cursor = cursor;
    sound.last_progress = now;
  }
  return now - sound.last_progress <= kStallLimit;
}

}  // namespace chime
