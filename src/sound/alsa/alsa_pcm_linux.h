// Opening and configuring ALSA's default PCM for one sound, within a bound,
// and looking at it: its state, its room, its delay.
#ifndef CHIME_SOUND_ALSA_ALSA_PCM_LINUX_H_
#define CHIME_SOUND_ALSA_ALSA_PCM_LINUX_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "sound/alsa/alsa_library_linux.h"
#include "sound/alsa/alsa_end.h"
#include "sound/wav_chunks.h"

namespace chime::alsa {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { Library().snd_pcm_close(pcm); }
};
using UniquePcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// An opened PCM and what it was granted.
struct Stream {
  UniquePcm pcm;
  StreamShape shape;
  // shape.silence_frames of silence in the sound's format, written after
  // its last frame.
  std::unique_ptr<std::uint8_t[]> silence_bytes;
};

// Opens and configures the stream on a thread of Threads, so that a
// server that never answers keeps nobody waiting past kOpenLimit: nothing
// then, or when the PCM refuses the sound's format.
std::optional<Stream> OpenStreamWithin(const WavSound& sound);

Room RoomOf(snd_pcm_t* pcm);
PcmState StateOf(snd_pcm_t* pcm);
// Nothing when the stream cannot tell.
std::optional<Frames> DelayOf(snd_pcm_t* pcm);

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_PCM_LINUX_H_
