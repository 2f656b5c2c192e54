#include "sound/sound_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/allocate.h"
#include "sound/frames.h"

namespace chime {
namespace {


}  // namespace

SoundData::~SoundData() {
  if (file) StopReading(*file);
}

std::shared_ptr<SoundData> SoundDataFromImage(
    std::span<const std::uint8_t> image) {
  const auto sound = FindWavSound(image);
  if (!sound) return nullptr;
  std::shared_ptr<SoundData> data = NewShared<SoundData>();
  if (!data) return nullptr;
  data->storage.reset(
      new (std::nothrow) std::uint8_t[sound->frame_bytes.size()]);
  if (!data->storage) return nullptr;
  std::memcpy(data->storage.get(), sound->frame_bytes.data(), sound->frame_bytes.size());
  data->sound = *sound;
  data->sound.frame_bytes = {data->storage.get(), sound->frame_bytes.size()};
  return data;
}

std::shared_ptr<SoundData> SoundDataFromFile(std::string_view file_name) {
  std::shared_ptr<FileReading> file = StartReadingFile(file_name, "RIFF");
  if (!file) return nullptr;
  // The walk needs only the chunk headers and the format in front of the
  // data, however large the chunks between them: it waits for each in turn
  // while the reader reads on, and the frames follow during the play.
  std::size_t wanted = 1;
  while (true) {
    const FileProgress progress = WaitForFileBytes(*file, wanted);
    const WavScan scan = ScanWav(
        progress.bytes,
        progress.more_may_come ? progress.extent : progress.bytes.size());
    if (scan.sound) {
      std::shared_ptr<SoundData> data = NewShared<SoundData>();
      if (!data) return nullptr;
      data->sound = *scan.sound;
      data->file_offset = static_cast<std::size_t>(scan.sound->frame_bytes.data() -
                                                   progress.bytes.data());
      data->file = std::move(file);
      const std::size_t slash = file_name.find_last_of('/');
      const std::string_view base = slash == std::string_view::npos
                                        ? file_name
                                        : file_name.substr(slash + 1);
      base.copy(data->name.data(),
                std::min(base.size(), data->name.size() - 1));
      return data;
    }
    if (scan.bytes_needed == 0 || !progress.more_may_come) return nullptr;
    wanted = scan.bytes_needed;
  }
}

FrameBytesReady WaitForFrameBytes(SoundData& data, std::size_t wanted_bytes,
                                  SoundClock::duration max_wait) {
  const WavSound& sound = data.sound;
  if (!data.file) return {sound.frame_bytes.size(), true};
  const std::size_t start = data.file_offset;
  // The sound is being played: the rest of it is wanted, soon.
  ReadOn(*data.file);
  const FileProgress progress = WaitForFileBytes(
      *data.file, start + std::min(wanted_bytes, sound.frame_bytes.size()),
      max_wait);
  const std::size_t in_file = progress.bytes.size();
  std::size_t ready =
      std::min(sound.frame_bytes.size(), in_file > start ? in_file - start : 0);
  ready -= ready % sound.bytes_per_frame;
  return {ready, ready == sound.frame_bytes.size() || !progress.more_may_come};
}

std::size_t AllBytesReady(SoundData& data) {
  return WaitForFrameBytes(data, data.sound.frame_bytes.size(),
                           SoundClock::duration::max())
      .bytes;
}

}  // namespace chime
