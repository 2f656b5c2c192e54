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
#include "platform/bounds.h"
#include "sound/backend.h"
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
struct Backend {
  UniqueLibrary library;
  WindowClass window_class;
  UniqueWindow window;
  ComPtr<IDirectSound> direct_sound;
};

std::optional<Backend> backend;

// A release of DirectSound that has not returned yet.
ThreadCount release_threads;

std::optional<Backend> OpenDirectSound() {
  Backend opened;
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

struct Voice {
  std::shared_ptr<SoundData> data;
  ComPtr<IDirectSoundBuffer> buffer;
  std::size_t sound_bytes = 0;
  bool started = false;
  // The stall watch: the play cursor last seen and when it last moved.
  DWORD last_cursor = 0;
  Clock::time_point last_progress;
  // When the buffer was last seen playing, and how often it was played on
  // after stopping early.
  Clock::time_point last_seen_playing;
  int resumes = 0;
};

namespace {

// Copies the sound into the whole buffer, silence after it.
bool Fill(const Voice& voice, DWORD buffer_bytes) {
  void* first = nullptr;
  void* second = nullptr;
  DWORD first_bytes = 0;
  DWORD second_bytes = 0;
  HRESULT result =
      voice.buffer->Lock(0, buffer_bytes, &first, &first_bytes, &second,
                         &second_bytes, DSBLOCK_ENTIREBUFFER);
  if (result == DSERR_BUFFERLOST && SUCCEEDED(voice.buffer->Restore())) {
    result = voice.buffer->Lock(0, buffer_bytes, &first, &first_bytes, &second,
                                &second_bytes, DSBLOCK_ENTIREBUFFER);
  }
  if (FAILED(result) || first_bytes < buffer_bytes) {
    if (SUCCEEDED(result)) {
      voice.buffer->Unlock(first, first_bytes, second, second_bytes);
    }
    return false;
  }
  auto* const bytes = static_cast<std::uint8_t*>(first);
  std::memcpy(bytes, voice.data->sound.frame_bytes.data(), voice.sound_bytes);
  std::memset(bytes + voice.sound_bytes,
              SilenceByte(voice.data->sound.encoding),
              buffer_bytes - voice.sound_bytes);
  return SUCCEEDED(
      voice.buffer->Unlock(first, first_bytes, second, second_bytes));
}

DWORD BufferBytes(const Voice& voice) {
  return static_cast<DWORD>(voice.sound_bytes + TailBytes(voice.data->sound));
}

bool LostDevice(HRESULT result) {
  return result == DSERR_BUFFERLOST || result == kDeviceInvalidated;
}

// Plays from position; a buffer whose memory was taken away (another
// program took the device exclusively, the device went) is restored and
// refilled once first.
bool PlayFrom(const Voice& voice, DWORD position, bool lost) {
  if (lost &&
      (FAILED(voice.buffer->Restore()) || !Fill(voice, BufferBytes(voice)))) {
    return false;
  }
  if (FAILED(voice.buffer->SetCurrentPosition(position))) return false;
  HRESULT result = voice.buffer->Play(0, 0, 0);
  if (!lost && LostDevice(result)) {
    if (FAILED(voice.buffer->Restore()) || !Fill(voice, BufferBytes(voice)) ||
        FAILED(voice.buffer->SetCurrentPosition(position))) {
      return false;
    }
    result = voice.buffer->Play(0, 0, 0);
  }
  return SUCCEEDED(result);
}

// A buffer that plays to its end stops with its cursor back at 0, after
// the mixer has taken the silence. One found stopped (or lost) with its
// cursor still inside the sound, no earlier than last seen, and in less
// time than the rest of the buffer lasts, was stopped by its device: it is
// played on from there, or from the cursor last seen when the buffer
// cannot tell.
bool PlayOnAfterEarlyStop(Voice& voice, std::optional<DWORD> cursor,
                          bool lost) {
  if (voice.resumes >= kMaxResumes) return false;
  const Clock::time_point now = Clock::now();
  if (now - voice.last_progress > kStallLimit) return false;
  const DWORD position = cursor.value_or(voice.last_cursor);
  if (position < voice.last_cursor || position >= voice.sound_bytes) {
    return false;
  }
  const std::chrono::duration<double> rest(
      static_cast<double>(BufferBytes(voice) - voice.last_cursor) /
      voice.data->sound.bytes_per_second);
  if (now - voice.last_seen_playing >= rest) return false;
  ++voice.resumes;
  if (!PlayFrom(voice, position, lost)) return false;
  voice.last_seen_playing = now;
  return true;
}

}  // namespace

bool OpenBackend() {
  if (backend) return true;
  backend = OpenDirectSound();
  return backend.has_value();
}

bool BackendIsOpen() { return backend.has_value(); }

// Releasing DirectSound closes the audio driver's stream, which waits for
// a sound server that has stopped (Wine's ALSA driver on a stopped JACK
// server waits until it runs again; its play cursor meanwhile went on, so
// nothing looked stalled). So the release runs on a thread of its own and
// is waited for at most kStallLimit, answering the window's messages; past
// that the thread is left inside the library, which stays loaded, and
// BackendQuiescent says so. The window belongs to this thread and goes only
// once the release is done. Without a thread the release happens here,
// unbounded, as the call's work is destroyed unrun.
void CloseBackend() {
  if (!backend) return;
  const bool released =
      CallWithin(release_threads, kStallLimit,
                 [direct_sound = std::move(backend->direct_sound)]() mutable {
                   direct_sound.reset();
                   return true;
                 })
          .has_value() ||
      NoThreadRunning(release_threads);
  if (!released) {
    // The library and the window it is bound to stay (the class then stays
    // registered too) for the rest of the process.
    static_cast<void>(backend->library.release());
    static_cast<void>(backend->window.release());
  }
  backend.reset();
}

bool BackendQuiescent() { return NoThreadRunning(release_threads); }

void DestroyVoice(Voice* voice) {
  if (voice->buffer) voice->buffer->Stop();
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!backend) return nullptr;
  const std::optional<WAVEFORMATEXTENSIBLE> format = FormatOf(data->sound);
  if (!format) return nullptr;
  // A static buffer holds the whole sound, so a file is read to its end
  // first; one too large for any buffer is refused before it is read.
  const std::size_t tail_bytes = TailBytes(data->sound);
  if (tail_bytes > DSBSIZE_MAX ||
      data->sound.frame_bytes.size() > DSBSIZE_MAX - tail_bytes) {
    return nullptr;
  }
  const std::size_t sound_bytes = AllBytesReady(*data);
  if (sound_bytes == 0) return nullptr;

  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  voice->data = std::move(data);
  voice->sound_bytes = sound_bytes;

  DSBUFFERDESC description{};
  description.dwSize = sizeof description;
  // Kept audible while the process has no focused window, which it never
  // has; the play cursor is the precise one.
  description.dwFlags = DSBCAPS_STATIC | DSBCAPS_GLOBALFOCUS |
                        DSBCAPS_GETCURRENTPOSITION2 | kTruePlayPosition;
  description.dwBufferBytes = BufferBytes(*voice);
  WAVEFORMATEXTENSIBLE wave_format = *format;
  description.lpwfxFormat = &wave_format.Format;
  IDirectSoundBuffer* buffer = nullptr;
  HRESULT created =
      backend->direct_sound->CreateSoundBuffer(&description, &buffer, nullptr);
  if (FAILED(created)) {
    // Where the true play position is not offered, the adjusted one.
    description.dwFlags &= ~kTruePlayPosition;
    buffer = nullptr;
    created = backend->direct_sound->CreateSoundBuffer(&description, &buffer,
                                                       nullptr);
  }
  if (FAILED(created) || buffer == nullptr) return nullptr;
  voice->buffer.reset(buffer);
  if (!Fill(*voice, description.dwBufferBytes)) return nullptr;
  return voice;
}

bool StartVoice(Voice& voice) {
  voice.buffer->Stop();
  voice.started = false;
  if (!PlayFrom(voice, 0, false)) return false;
  voice.started = true;
  voice.last_cursor = 0;
  voice.last_progress = Clock::now();
  voice.last_seen_playing = voice.last_progress;
  voice.resumes = 0;
  return true;
}

bool PollVoice(Voice& voice) {
  if (!voice.started) return false;
  // The cursor first: a buffer that reaches its end between the two calls
  // then shows a cursor in its silence and a stopped status, never a
  // playing status with its cursor back at 0, which would look like a stop
  // at the start once the status caught up.
  DWORD cursor = 0;
  const HRESULT got_cursor = voice.buffer->GetCurrentPosition(&cursor, nullptr);
  DWORD status = 0;
  const HRESULT got_status = voice.buffer->GetStatus(&status);
  const bool lost =
      LostDevice(got_status) || LostDevice(got_cursor) ||
      (SUCCEEDED(got_status) && (status & DSBSTATUS_BUFFERLOST) != 0);
  if (lost || (SUCCEEDED(got_status) && (status & DSBSTATUS_PLAYING) == 0)) {
    if ((lost || SUCCEEDED(got_cursor)) &&
        PlayOnAfterEarlyStop(
            voice, SUCCEEDED(got_cursor) ? std::optional(cursor) : std::nullopt,
            lost)) {
      return true;
    }
    voice.started = false;
    return false;
  }
  if (FAILED(got_status) || FAILED(got_cursor)) {
    voice.started = false;
    return false;
  }
  const Clock::time_point now = Clock::now();
  voice.last_seen_playing = now;
  if (cursor != voice.last_cursor) {
    voice.last_cursor = cursor;
    voice.last_progress = now;
  }
  return now - voice.last_progress <= kStallLimit;
}

}  // namespace chime
