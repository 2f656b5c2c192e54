#include "sound/sound_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace chime {
namespace {

// Only this much of a file is read before its sound is made; the rest is
// read while it plays, far faster than it plays, so a long file starts at
// once and its bytes are still read only once, into their final place.
constexpr std::size_t kFirstFileBytes = std::size_t{1} << 20;

std::shared_ptr<SoundData> NewSoundData() {
  try {
    return std::make_shared<SoundData>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<SoundData> SoundDataFromImage(
    std::span<const std::uint8_t> image) {
  const auto sound = FindWavSound(image);
  if (!sound) return nullptr;
  std::shared_ptr<SoundData> data = NewSoundData();
  if (!data) return nullptr;
  try {
    data->storage =
        std::make_unique_for_overwrite<std::uint8_t[]>(sound->frames.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(data->storage.get(), sound->frames.data(), sound->frames.size());
  data->sound = *sound;
  data->sound.frames = {data->storage.get(), sound->frames.size()};
  return data;
}

std::shared_ptr<SoundData> SoundDataFromFile(std::string_view file_name) {
  auto file = StartReadingFile(file_name, "RIFF", kFirstFileBytes);
  if (!file) return nullptr;
  // The walk reads only chunk headers and the format, all in front of the
  // data it finds. Found in the first bytes, the same walk over the whole
  // file's extent gives the same chunks and the data's full length, and
  // never reads the bytes still to come.
  std::optional<WavSound> sound = FindWavSound(file->bytes());
  if (sound && !file->complete()) {
    sound = FindWavSound({file->data.get(), file->expected});
  } else if (!sound && !file->complete()) {
    ReadMoreOfFile(*file, kMaxFileBytes);
    sound = FindWavSound(file->bytes());
  }
  if (!sound) return nullptr;
  std::shared_ptr<SoundData> data = NewSoundData();
  if (!data) return nullptr;
  data->file = std::move(*file);
  data->sound = *sound;
  return data;
}

std::size_t BytesReady(SoundData& data, std::size_t wanted) {
  const WavSound& sound = data.sound;
  if (!data.file.data) return sound.frames.size();
  const std::lock_guard lock(data.file_mutex);
  const auto start =
      static_cast<std::size_t>(sound.frames.data() - data.file.data.get());
  const std::size_t in_file = ReadMoreOfFile(data.file, start + wanted);
  const std::size_t ready =
      std::min(sound.frames.size(), in_file > start ? in_file - start : 0);
  return ready - ready % sound.bytes_per_frame;
}

std::size_t AllBytesReady(SoundData& data) {
  return BytesReady(data, data.sound.frames.size());
}

}  // namespace chime
