// Plays a WAV file once on ALSA's default PCM, as chime does, and prints
// every look the playback took at the stream, for the end-of-sound
// unit's trace fixtures (tests/sound/alsa/traces/):
//   chime_end_trace FILE.wav > NAME.trace
// First line: "shape ROUTE RATE PERIOD BUFFER GRANTED_BLOCK RESAMPLER
// SHORT_PERIOD SILENCE", what the stream granted (ROUTE: unknown, jack,
// pulse or pipewire); then one line a look:
// "MICROSECONDS STATE AVAIL HANDED" (time since the play began; state P
// prepared, R running, O other; avail "-" when the stream did not say;
// the frames handed to the stream by then). Exits 1 when nothing played.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound/alsa/alsa_library_linux.h"
#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/alsa/alsa_playback_linux.h"
#include "sound/sound_data.h"
#include "sound/alsa/alsa_stream_shape.h"

namespace chime::alsa {
namespace {

struct Look {
  SoundClock::duration at;
  Room reading;
  Frames handed;
};

int Record(const char* file_name) {
  if (!Load()) return 1;
  std::shared_ptr<SoundData> data = SoundDataFromFile(file_name);
  if (!data) return 1;
  std::optional<Stream> stream = OpenStreamWithin(data->sound);
  if (!stream) return 1;
  const StreamShape shape = stream->shape;
  std::mutex mutex;
  std::vector<Look> looks;
  looks.reserve(1 << 16);
  const SoundClock::time_point start = SoundClock::now();
  RunningPlayback playback = StartPlayback(
      data, std::move(*stream), [&](const Room& reading, Frames handed) {
        const std::lock_guard lock(mutex);
        looks.push_back({SoundClock::now() - start, reading, handed});
      });
  if (!playback.control) return 1;
  playback.finished.wait();
  const std::string route(TraitsOf(shape.destination).name);
  std::printf("shape %s %u %llu %llu %llu %llu %llu %llu\n", route.c_str(),
              shape.rate,
              static_cast<unsigned long long>(shape.period),
              static_cast<unsigned long long>(shape.buffer),
              static_cast<unsigned long long>(shape.granted_block),
              static_cast<unsigned long long>(shape.resampler_frames),
              static_cast<unsigned long long>(shape.short_period),
              static_cast<unsigned long long>(shape.silence_frames));
  for (const Look& look : looks) {
    const char state = look.reading.state == PcmState::kPrepared  ? 'P'
                       : look.reading.state == PcmState::kRunning ? 'R'
                                                                  : 'O';
    const std::string avail =
        look.reading.avail ? std::to_string(*look.reading.avail) : "-";
    std::printf(
        "%lld %c %s %llu\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(look.at)
                .count()),
        state, avail.c_str(), static_cast<unsigned long long>(look.handed));
  }
  return 0;
}

}  // namespace
}  // namespace chime::alsa

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chime_end_trace FILE.wav\n");
    return 2;
  }
  return chime::alsa::Record(argv[1]);
}
