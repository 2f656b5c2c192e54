// The bytes of one sound, whatever backend plays them: its format and
// frames, copied from a WAV image or taken from a WAV file that may still
// be being read while the sound plays.
#ifndef CHIME_SOUND_SOUND_DATA_H_
#define CHIME_SOUND_SOUND_DATA_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/file.h"
#include "sound/frames.h"
#include "sound/wav_chunks.h"

namespace chime {

// A sound's name for a sound server's listing: its file's last component,
// cut short; empty for an image.
using SoundName = std::array<char, 64>;

struct SoundData {
  SoundData() = default;
  SoundData(const SoundData&) = delete;
  SoundData& operator=(const SoundData&) = delete;
  // Stops reading a file nobody will play any more.
  ~SoundData();

  // sound.frame_bytes spans every byte the sound may have; of a file, only
  // those that WaitForFrameBytes reports may be used.
  WavSound sound;
  std::unique_ptr<std::uint8_t[]> storage;
  std::shared_ptr<FileReading> file;
  std::size_t file_offset = 0;  // of the first frame in the file
  SoundName name{};
};

// Nothing when the image or file holds no playable sound, cannot be read,
// or memory is exhausted. An image's frames are copied at once. Of a file
// only the chunks in front of its data are awaited (a pipe is read
// whole); the rest arrives while it plays.
std::shared_ptr<SoundData> SoundDataFromImage(
    std::span<const std::uint8_t> image);
std::shared_ptr<SoundData> SoundDataFromFile(std::string_view file_name);

struct FrameBytesReady {
  std::size_t bytes;  // of whole frames from the start of sound.frame_bytes
  bool final;         // no more will come: all are in, or the file ended
                      // or its reading made no progress for kStallLimit
};

// Returns once at least wanted_bytes of frames (at most all of them) are
// ready, no more will come, or max_wait has passed.
FrameBytesReady WaitForFrameBytes(SoundData& data, std::size_t wanted_bytes,
                                  SoundClock::duration max_wait);

// The bytes of every whole frame the sound will have, once all are in or
// the file's reading has ended or stalled.
std::size_t AllBytesReady(SoundData& data);

}  // namespace chime

#endif  // CHIME_SOUND_SOUND_DATA_H_
