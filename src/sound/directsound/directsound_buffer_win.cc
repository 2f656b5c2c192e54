#include "sound/directsound/directsound_buffer_win.h"

#include <cstring>

namespace chime::directsound {
namespace {

constexpr std::uint16_t kTagExtensible = WAVE_FORMAT_EXTENSIBLE;
constexpr WORD kExtensibleExtensionSize =
    sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
static_assert(kMaxBufferBytes == DSBSIZE_MAX);

// Not in mingw-w64's headers. A play cursor without the adjustments made
// for old programs (Vista and later; refused elsewhere).
constexpr DWORD kTruePlayPosition = 0x00080000;
// A lost device, as the audio engine reports it through DirectSound.
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);

// The "fmt " body as DirectSound takes it: the plain structure for PCM and
// float, the extensible one with its extension for the extensible tag.
WAVEFORMATEXTENSIBLE FormatOf(const WavSound& sound,
                              const BufferLayout& layout) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = layout.format_tag;
  format.Format.nChannels = static_cast<WORD>(sound.channels);
  format.Format.nSamplesPerSec = sound.rate;
  format.Format.nAvgBytesPerSec = layout.bytes_per_second;
  format.Format.nBlockAlign = static_cast<WORD>(layout.bytes_per_frame);
  format.Format.wBitsPerSample = layout.bits_per_sample;
  if (layout.format_tag == kTagExtensible) {
    format.Format.cbSize = kExtensibleExtensionSize;
    format.Samples.wValidBitsPerSample = sound.valid_bits;
    format.dwChannelMask = sound.channel_mask;
    static_assert(sizeof format.SubFormat == sizeof sound.subformat);
    std::memcpy(&format.SubFormat, sound.subformat.data(),
                sound.subformat.size());
  }
  return format;
}

bool LostDevice(HRESULT result) {
  return result == DSERR_BUFFERLOST || result == kDeviceInvalidated;
}

// Writes the sound and the silence after it into the whole buffer.
bool Fill(const Buffer& buffer) {
  void* first = nullptr;
  void* second = nullptr;
  DWORD first_bytes = 0;
  DWORD second_bytes = 0;
  HRESULT result =
      buffer.com->Lock(0, buffer.buffer_bytes, &first, &first_bytes, &second,
                       &second_bytes, DSBLOCK_ENTIREBUFFER);
  if (result == DSERR_BUFFERLOST && SUCCEEDED(buffer.com->Restore())) {
    result = buffer.com->Lock(0, buffer.buffer_bytes, &first, &first_bytes,
                              &second, &second_bytes, DSBLOCK_ENTIREBUFFER);
  }
  if (FAILED(result) || first_bytes < buffer.buffer_bytes) {
    if (SUCCEEDED(result)) {
      buffer.com->Unlock(first, first_bytes, second, second_bytes);
    }
    return false;
  }
  WriteBuffer(buffer.layout, buffer.sound,
              {static_cast<std::uint8_t*>(first), buffer.buffer_bytes});
  return SUCCEEDED(
      buffer.com->Unlock(first, first_bytes, second, second_bytes));
}

}  // namespace

std::optional<Buffer> OpenBuffer(
    IDirectSound& direct_sound, SoundData& data) {
  const std::optional<BufferLayout> layout = LayoutOf(data.sound);
  if (!layout) return std::nullopt;
  // A static buffer holds the whole sound, so a file is read to its end
  // first; one too large for any buffer is refused before it is read.
  if (!FitsInBuffer(*layout, data.sound.frame_bytes.size())) {
    return std::nullopt;
  }
  const std::size_t sound_bytes = AllBytesReady(data);
  if (sound_bytes == 0) return std::nullopt;

  Buffer buffer;
  buffer.layout = *layout;
  buffer.sound = data.sound.frame_bytes.first(sound_bytes);
  buffer.sound_bytes =
      static_cast<DWORD>(BufferBytesOfSound(*layout, sound_bytes));
  buffer.buffer_bytes =
      static_cast<DWORD>(buffer.sound_bytes + layout->tail_bytes);

  DSBUFFERDESC description{};
  description.dwSize = sizeof description;
  // Kept audible while the process has no focused window, which it never
  // has; the play cursor is the precise one.
  description.dwFlags = DSBCAPS_STATIC | DSBCAPS_GLOBALFOCUS |
                        DSBCAPS_GETCURRENTPOSITION2 | kTruePlayPosition;
  description.dwBufferBytes = buffer.buffer_bytes;
  WAVEFORMATEXTENSIBLE format = FormatOf(data.sound, *layout);
  description.lpwfxFormat = &format.Format;
  IDirectSoundBuffer* made = nullptr;
  HRESULT created =
      direct_sound.CreateSoundBuffer(&description, &made, nullptr);
  if (FAILED(created)) {
    // Where the true play position is not offered, the adjusted one.
    description.dwFlags &= ~kTruePlayPosition;
    made = nullptr;
    created = direct_sound.CreateSoundBuffer(&description, &made, nullptr);
  }
  if (FAILED(created) || made == nullptr) return std::nullopt;
  buffer.com.reset(made);
  if (!Fill(buffer)) return std::nullopt;
  return buffer;
}

// A buffer whose memory was taken away (another program took the device
// exclusively, the device went) is restored and refilled once first.
bool PlayFrom(const Buffer& buffer, DWORD position,
                               bool restore) {
  if (restore && (FAILED(buffer.com->Restore()) || !Fill(buffer))) {
    return false;
  }
  if (FAILED(buffer.com->SetCurrentPosition(position))) return false;
  HRESULT result = buffer.com->Play(0, 0, 0);
  if (!restore && LostDevice(result)) {
    if (FAILED(buffer.com->Restore()) || !Fill(buffer) ||
        FAILED(buffer.com->SetCurrentPosition(position))) {
      return false;
    }
    result = buffer.com->Play(0, 0, 0);
  }
  return SUCCEEDED(result);
}

void StopBuffer(const Buffer& buffer) {
  buffer.com->Stop();
}

Sighting LookAt(const Buffer& buffer) {
  // The cursor first: a buffer that reaches its end between the two calls
  // then shows a cursor in its silence and a stopped status, never a
  // playing status with its cursor back at 0, which would look like a stop
  // at the start once the status caught up.
  DWORD cursor = 0;
  const HRESULT got_cursor = buffer.com->GetCurrentPosition(&cursor, nullptr);
  DWORD status = 0;
  const HRESULT got_status = buffer.com->GetStatus(&status);
  Sighting reading;
  reading.now = SoundClock::now();
  if (SUCCEEDED(got_cursor)) reading.cursor = cursor;
  if (LostDevice(got_status) || LostDevice(got_cursor) ||
      (SUCCEEDED(got_status) && (status & DSBSTATUS_BUFFERLOST) != 0)) {
    reading.status = BufferStatus::kLost;
  } else if (FAILED(got_status)) {
    reading.status = BufferStatus::kUnknown;
  } else if ((status & DSBSTATUS_PLAYING) != 0) {
    reading.status = BufferStatus::kPlaying;
  } else {
    reading.status = BufferStatus::kStopped;
  }
  return reading;
}

}  // namespace chime::directsound
