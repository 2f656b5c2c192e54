#include "sound/alsa/alsa_pcm_linux.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/bounds.h"

namespace chime::alsa {
namespace {

constexpr char kPcmName[] = "default";
// A sound server's bare PCM takes few formats, rates and channel counts;
// the plug layer converts the rest.
constexpr char kConvertingPcmName[] = "plug:default";

// Sound-server clients need a dozen descriptors of their own, and libjack
// short of them may crash or hang instead of failing (measured: with 3
// free it retried for 12 s, with 8 it crashed, with 9 to 11 it failed or
// played by chance, with 12 it always played).
constexpr int kDescriptorsForAClient = 12;
// Free descriptors are counted only under a soft limit this low: above it
// a dozen are free unless the process leaks them, and counting would cost
// a call for each.
constexpr rlim_t kCountDescriptorsBelow = 256;

struct HwParamsFreer {
  void operator()(snd_pcm_hw_params_t* params) const {
    Library().snd_pcm_hw_params_free(params);
  }
};
struct SwParamsFreer {
  void operator()(snd_pcm_sw_params_t* params) const {
    Library().snd_pcm_sw_params_free(params);
  }
};

snd_pcm_format_t AlsaFormat(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUnsigned8: return SND_PCM_FORMAT_U8;
    case SampleEncoding::kSigned16: return SND_PCM_FORMAT_S16_LE;
    case SampleEncoding::kSigned24Packed: return SND_PCM_FORMAT_S24_3LE;
    case SampleEncoding::kSigned32: return SND_PCM_FORMAT_S32_LE;
    case SampleEncoding::kFloat32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleEncoding::kFloat64: return SND_PCM_FORMAT_FLOAT64_LE;
    case SampleEncoding::kALaw: return SND_PCM_FORMAT_A_LAW;
    case SampleEncoding::kMuLaw: return SND_PCM_FORMAT_MU_LAW;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

UniquePcm OpenPcm(const char* name) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that a busy device refuses at once and writes never
  // wait longer than the playback thread chooses.
  if (Library().snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK,
                          SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  return UniquePcm(pcm);
}

struct OutputCloser {
  void operator()(snd_output_t* output) const {
    Library().snd_output_close(output);
  }
};

// What the opened PCM leads to, from its own description: the chain of
// plugins and slaves ends in the I/O plugin of a sound server, if any.
Destination DestinationOf(snd_pcm_t* pcm) {
  const Functions& alsa = Library();
  snd_output_t* raw_output = nullptr;
  if (alsa.snd_output_buffer_open(&raw_output) < 0) return Destination::kUnknown;
  const std::unique_ptr<snd_output_t, OutputCloser> output(raw_output);
  if (alsa.snd_pcm_dump(pcm, output.get()) < 0) return Destination::kUnknown;
  char* text = nullptr;
  const std::size_t size = alsa.snd_output_buffer_string(output.get(), &text);
  if (text == nullptr) return Destination::kUnknown;
  return DestinationFromDescription(std::string_view(text, size));
}

// The hardware side: the sound's format, and the period and buffer wished
// for its destination; the shape they were granted.
bool ConfigureHardware(Stream& stream, const WavSound& sound) {
  const Functions& alsa = Library();
  snd_pcm_t* pcm = stream.pcm.get();
  snd_pcm_hw_params_t* raw_hw = nullptr;
  if (alsa.snd_pcm_hw_params_malloc(&raw_hw) < 0) return false;
  const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> hw(raw_hw);
  if (alsa.snd_pcm_hw_params_any(pcm, hw.get()) < 0 ||
      alsa.snd_pcm_hw_params_set_access(pcm, hw.get(),
                                        SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      alsa.snd_pcm_hw_params_set_format(pcm, hw.get(),
                                        AlsaFormat(sound.encoding)) < 0 ||
      alsa.snd_pcm_hw_params_set_channels(pcm, hw.get(), sound.channels) < 0 ||
      alsa.snd_pcm_hw_params_set_rate(pcm, hw.get(), sound.rate, 0) < 0) {
    return false;
  }
  snd_pcm_uframes_t smallest_period = 0;
  if (alsa.snd_pcm_hw_params_get_period_size_min(hw.get(), &smallest_period,
                                                 nullptr) < 0) {
    smallest_period = 0;
  }
  // Only wishes: the PCM rounds them to what its plugin or card can do.
  const Destination destination = DestinationOf(pcm);
  snd_pcm_uframes_t period =
      WishedPeriod(destination, sound.rate, smallest_period);
  snd_pcm_uframes_t buffer = WishedBuffer(destination, sound.rate);
  alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, nullptr);
  alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
  snd_pcm_uframes_t granted_period = 0;
  snd_pcm_uframes_t granted_buffer = 0;
  if (alsa.snd_pcm_hw_params(pcm, hw.get()) < 0 ||
      alsa.snd_pcm_hw_params_get_period_size(hw.get(), &granted_period,
                                             nullptr) < 0 ||
      alsa.snd_pcm_hw_params_get_buffer_size(hw.get(), &granted_buffer) < 0 ||
      granted_period == 0 || granted_buffer == 0) {
    return false;
  }
  stream.shape = ShapeOf(destination, sound.rate, granted_period,
                         granted_buffer, smallest_period);
  return true;
}

// The software side: the stream starts once its buffer is full, and ALSA
// silences what it has played.
bool ConfigureSoftware(const Stream& stream) {
  const Functions& alsa = Library();
  snd_pcm_t* pcm = stream.pcm.get();
  snd_pcm_sw_params_t* raw_sw = nullptr;
  if (alsa.snd_pcm_sw_params_malloc(&raw_sw) < 0) return false;
  const std::unique_ptr<snd_pcm_sw_params_t, SwParamsFreer> sw(raw_sw);
  snd_pcm_uframes_t boundary = 0;
  // Silence threshold 0 with size = boundary has ALSA itself overwrite every
  // played part of the ring buffer with silence, so whatever the device
  // plays past the last frame is silent, without writing padding frames
  // that would reach the device as data.
  return alsa.snd_pcm_sw_params_current(pcm, sw.get()) >= 0 &&
         alsa.snd_pcm_sw_params_set_start_threshold(pcm, sw.get(),
                                                    stream.shape.buffer) >= 0 &&
         alsa.snd_pcm_sw_params_set_avail_min(pcm, sw.get(),
                                              stream.shape.period) >= 0 &&
         alsa.snd_pcm_sw_params_get_boundary(sw.get(), &boundary) >= 0 &&
         alsa.snd_pcm_sw_params_set_silence_threshold(pcm, sw.get(), 0) >= 0 &&
         alsa.snd_pcm_sw_params_set_silence_size(pcm, sw.get(), boundary) >=
             0 &&
         alsa.snd_pcm_sw_params(pcm, sw.get()) >= 0;
}

bool Configure(Stream& stream, const WavSound& sound) {
  if (!ConfigureHardware(stream, sound)) return false;
  const std::size_t byte_count =
      stream.shape.silence_frames * sound.bytes_per_frame;
  stream.silence_bytes.reset(new (std::nothrow) std::uint8_t[byte_count]);
  if (!stream.silence_bytes) return false;
  std::memset(stream.silence_bytes.get(), SilenceByte(sound.encoding),
              byte_count);
  return ConfigureSoftware(stream);
}

// Counted only where the limit is low enough for it to matter.
bool EnoughFreeDescriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= kCountDescriptorsBelow) {
    return true;
  }
  int free_descriptors = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (fcntl(fd, F_GETFD) < 0) ++free_descriptors;
  }
  return free_descriptors >= kDescriptorsForAClient;
}

// A stream without a PCM is one that did not open.
Stream OpenPcmFor(const WavSound& sound) {
  if (!EnoughFreeDescriptors()) return {};
  Stream stream;
  stream.pcm = OpenPcm(kPcmName);
  if (!stream.pcm) return {};
  if (Configure(stream, sound)) return stream;
  // Closed first: the converting PCM may open the same card.
  stream.pcm.reset();
  stream.pcm = OpenPcm(kConvertingPcmName);
  if (stream.pcm && Configure(stream, sound)) return stream;
  return {};
}

}  // namespace

// The thread, counted as running, closes what it opened itself when the
// caller stopped waiting, and is never followed by the library's unloading.
std::optional<Stream> OpenStreamWithin(const WavSound& sound) {
  std::optional<Stream> opened = CallWithin(
      Threads(), kOpenLimit, [sound] { return OpenPcmFor(sound); });
  if (!opened || !opened->pcm) return std::nullopt;
  return opened;
}

PcmState StateOf(snd_pcm_t* pcm) {
  switch (Library().snd_pcm_state(pcm)) {
    case SND_PCM_STATE_PREPARED: return PcmState::kPrepared;
    case SND_PCM_STATE_RUNNING: return PcmState::kRunning;
    default: return PcmState::kOther;
  }
}

Room RoomOf(snd_pcm_t* pcm) {
  Room reading;
  reading.state = StateOf(pcm);
  // Only a running stream's room tells what it took.
  if (reading.state != PcmState::kRunning) return reading;
  const snd_pcm_sframes_t avail = Library().snd_pcm_avail(pcm);
  if (avail >= 0) reading.avail = static_cast<Frames>(avail);
  return reading;
}

std::optional<Frames> DelayOf(snd_pcm_t* pcm) {
  snd_pcm_sframes_t delay = 0;
  if (Library().snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) return std::nullopt;
  return static_cast<Frames>(delay);
}

}  // namespace chime::alsa
