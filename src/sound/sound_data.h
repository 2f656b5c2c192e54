// The bytes of one sound, whatever device plays them: its format and
// frames, copied from a WAV image or taken from a WAV file that may still
// be being read while the sound plays.
#ifndef CHIME_SOUND_SOUND_DATA_H_
#define CHIME_SOUND_SOUND_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/file.h"
#include "sound/wav_chunks.h"

namespace chime {

struct SoundData {
  // sound.frames spans every byte the sound is to have; of a file, only
  // those that BytesReady reports may be used.
  WavSound sound;
  std::unique_ptr<std::uint8_t[]> storage;
  FileBytes file;
  // Plays of the same sound read on in turn.
  std::mutex file_mutex;
};

// Nothing when the image or file holds no playable sound, cannot be read,
// or memory is exhausted. An image's frames are copied at once; of a file
// only its first part is read now.
std::shared_ptr<SoundData> SoundDataFromImage(
    std::span<const std::uint8_t> image);
std::shared_ptr<SoundData> SoundDataFromFile(std::string_view file_name);

// The bytes of whole frames from the sound's start that can be used,
// reading on in the file until wanted bytes are there or it has ended.
std::size_t BytesReady(SoundData& data, std::size_t wanted);

// The bytes of every whole frame the sound will have, once the file has
// been read as far as it can be.
std::size_t AllBytesReady(SoundData& data);

}  // namespace chime

#endif  // CHIME_SOUND_SOUND_DATA_H_
