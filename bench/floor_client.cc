// The least ALSA client, the floor row of bench/latency: plays a 16-bit
// mono 44100 Hz WAV file (44-byte header) on "default" with the smallest
// period and buffer the device grants (a buffer of at least two periods),
// then one period of silence, so that what a server plays after the last
// frame is silence, and drains.
//   floor_client FILE.wav
#include <alsa/asoundlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_client FILE.wav\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return 1;
  const auto* samples = reinterpret_cast<const short*>(bytes.data() + 44);
  const snd_pcm_uframes_t frames = (bytes.size() - 44) / 2;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  snd_pcm_hw_params_set_channels(pcm, hw, 1);
  snd_pcm_hw_params_set_rate(pcm, hw, 44100, 0);
  snd_pcm_uframes_t period = 0;
  int direction = 0;
  snd_pcm_hw_params_set_period_size_first(pcm, hw, &period, &direction);
  snd_pcm_uframes_t buffer = 2 * period;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (snd_pcm_hw_params(pcm, hw) < 0) return 1;
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  snd_pcm_uframes_t done = 0;
  while (done < frames) {
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm, samples + done, frames - done);
    if (written < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) return 1;
      continue;
    }
    done += static_cast<snd_pcm_uframes_t>(written);
  }
  const std::vector<short> silence(period, 0);
  snd_pcm_writei(pcm, silence.data(), period);
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  return 0;
}
