// The sound device on ALSA. libasound is loaded at run time, so a machine
// without it simply has no sound. Each playing sound owns a PCM and a
// thread that writes its frames and drains the device; the caller only
// reads atomic state, and gives up on a thread whose device stalls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bounded_call.h"
#include "sound/alsa_symbols_linux.h"
#include "sound/device.h"
#include "sound/sound_data.h"
#include "sound/wav_chunks.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kLibraryName[] = "libasound.so.2";
constexpr char kDeviceName[] = "default";
// A bare sound-server device takes few formats, rates and channel counts;
// the plug layer converts the rest.
constexpr char kConvertingDeviceName[] = "plug:default";

// Periods of about 10 ms keep the wake-ups and the tail after the last
// frame short.
constexpr unsigned kPeriodsPerSecond = 100;
// A sound server takes frames in blocks of its own (PipeWire's quantum, up
// to 2048 frames at 44100 Hz by default), all at once each cycle. A buffer
// smaller than a block leaves a gap in every block; one of a block and a
// period still left pipewire-pulse short at 2048 frames now and then, as
// it asks for the next block only once it has read one. So the buffer
// holds two of the largest blocks and a period (about 100 ms). On JACK that
// costs no time, as what it holds at the end is the sound itself; on
// pipewire-pulse the end comes 13-71 ms later than with a 40 ms buffer.
constexpr unsigned kLargestServerBlockFrames = 2048;
constexpr unsigned kServerBlockRate = 44100;
// A server's resampler holds back its last input frames until more follow:
// PipeWire's, at its default quality, 32 when raising a rate and under 1 ms
// of them when lowering one.
constexpr snd_pcm_uframes_t kResamplerFrames = 32;
constexpr unsigned kResamplerFramesPerSecond = 1000;
// The server's block is read from the steps by which the device takes
// frames; the most frequent of the last few, once seen twice.
constexpr std::size_t kStepsKept = 16;
constexpr std::size_t kLeastStepRepeats = 2;
constexpr snd_pcm_uframes_t kLeastPowerOfTwoBlock = 64;

// A device that takes no data for this long, or has not finished this long
// after its buffered frames should have played, is taken to have stalled.
constexpr Clock::duration kStallLimit = 2s;
// A sound server may sit on the first buffer for up to its own latency
// (2 s for PulseAudio's null sink) before it asks for more.
constexpr Clock::duration kStartLimit = 3s;
// Opening and configuring a device takes a healthy server well under
// 100 ms; one that is stopped or hung may never answer.
constexpr Clock::duration kOpenLimit = 3s;
constexpr int kWaitSliceMs = 10;
constexpr Clock::duration kWaitSlice = 10ms;
// Sound-server clients need a dozen descriptors of their own, and libjack
// short of them may crash or hang instead of failing (measured: with 3
// free it retried for 12 s, with 8 it crashed, with 9 to 11 it failed or
// played by chance, with 12 it always played).
constexpr int kDescriptorsForAClient = 12;
constexpr int kRecoveryTries = 3;

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

std::unique_ptr<void, LibraryCloser> library;
AlsaFunctions alsa;
// Opening and playback threads that may still call into the library.
ThreadCount device_threads;

void SilentErrorHandler(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { alsa.snd_pcm_close(pcm); }
};
using UniquePcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFreer {
  void operator()(snd_pcm_hw_params_t* params) const {
    alsa.snd_pcm_hw_params_free(params);
  }
};
struct SwParamsFreer {
  void operator()(snd_pcm_sw_params_t* params) const {
    alsa.snd_pcm_sw_params_free(params);
  }
};

struct Device {
  UniquePcm pcm;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
  // Silence in the sound's format, written after its last frame.
  std::unique_ptr<std::uint8_t[]> silence;
  snd_pcm_uframes_t silence_frames = 0;
  // What a resampler in the server keeps back.
  snd_pcm_uframes_t resampler_frames = 0;
  // The period where it is no longer than the largest server block. The
  // pulse plugin grants at least 64 frames, 6.4 s of a 10 Hz sound: the
  // silence after the last frame and the waits for the server are measured
  // in server blocks, not in such periods.
  snd_pcm_uframes_t short_period = 0;
  // A device that rounds the period to its own steps (the JACK plugin, to
  // whole JACK periods) takes frames in blocks of its smallest period; 0
  // when it granted the period asked for.
  snd_pcm_uframes_t granted_block = 0;
};

struct Playback {
  std::shared_ptr<SoundData> data;
  Device device;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> playing{true};
  // Steady-clock ticks after which the playback counts as stopped.
  std::atomic<Clock::rep> deadline{0};
  std::promise<void> finished;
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

Clock::duration FramesToDuration(snd_pcm_uframes_t frames, unsigned rate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

// The largest server block in frames at the sound's rate.
snd_pcm_uframes_t LargestBlock(unsigned rate) {
  return static_cast<snd_pcm_uframes_t>(
      (std::uint64_t{kLargestServerBlockFrames} * rate + kServerBlockRate - 1) /
      kServerBlockRate);
}

Clock::time_point DeadlineOf(const Playback& playback) {
  return Clock::time_point(Clock::duration(playback.deadline.load()));
}

void SetDeadline(Playback& playback, Clock::time_point deadline) {
  playback.deadline.store(deadline.time_since_epoch().count());
}

// Until the device is really playing, progress never shortens the time
// allowed to start.
void ExtendDeadline(Playback& playback, Clock::time_point deadline) {
  if (deadline > DeadlineOf(playback)) SetDeadline(playback, deadline);
}

UniquePcm OpenPcm(const char* name) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that a busy device refuses at once and writes never
  // wait longer than the playback thread chooses.
  if (alsa.snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK,
                        SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  return UniquePcm(pcm);
}

bool Configure(Device& device, const WavSound& sound) {
  snd_pcm_t* pcm = device.pcm.get();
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
  // Only wishes: the device rounds them to what it can do.
  snd_pcm_uframes_t period =
      std::max<snd_pcm_uframes_t>(1, sound.rate / kPeriodsPerSecond);
  snd_pcm_uframes_t buffer = 2 * LargestBlock(sound.rate) + period;
  const snd_pcm_uframes_t wished_period = period;
  snd_pcm_uframes_t smallest_period = 0;
  if (alsa.snd_pcm_hw_params_get_period_size_min(hw.get(), &smallest_period,
                                                 nullptr) < 0) {
    smallest_period = 0;
  }
  alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, nullptr);
  alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
  if (alsa.snd_pcm_hw_params(pcm, hw.get()) < 0 ||
      alsa.snd_pcm_hw_params_get_period_size(hw.get(), &device.period,
                                             nullptr) < 0 ||
      alsa.snd_pcm_hw_params_get_buffer_size(hw.get(), &device.buffer) < 0 ||
      device.period == 0 || device.buffer == 0) {
    return false;
  }
  if (device.period != wished_period) {
    device.granted_block =
        smallest_period > 0 && device.period % smallest_period == 0
            ? smallest_period
            : device.period;
    // A step longer than any server block is the plugin's own least
    // period (the pulse plugin's 64 frames at a rate of 10 Hz), not a
    // block the server takes.
    if (device.granted_block > LargestBlock(sound.rate)) {
      device.granted_block = 0;
    }
  }
  device.resampler_frames = std::max<snd_pcm_uframes_t>(
      kResamplerFrames, sound.rate / kResamplerFramesPerSecond);
  device.silence_frames = std::max(device.period, device.resampler_frames);
  device.short_period = std::min(device.period, LargestBlock(sound.rate));
  const std::size_t silence_bytes =
      device.silence_frames * sound.bytes_per_frame;
  device.silence.reset(new (std::nothrow) std::uint8_t[silence_bytes]);
  if (!device.silence ||
      alsa.snd_pcm_format_set_silence(
          AlsaFormat(sound.encoding), device.silence.get(),
          static_cast<unsigned>(device.silence_frames * sound.channels)) < 0) {
    return false;
  }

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
                                                    device.buffer) >= 0 &&
         alsa.snd_pcm_sw_params_set_avail_min(pcm, sw.get(), device.period) >=
             0 &&
         alsa.snd_pcm_sw_params_get_boundary(sw.get(), &boundary) >= 0 &&
         alsa.snd_pcm_sw_params_set_silence_threshold(pcm, sw.get(), 0) >= 0 &&
         alsa.snd_pcm_sw_params_set_silence_size(pcm, sw.get(), boundary) >=
             0 &&
         alsa.snd_pcm_sw_params(pcm, sw.get()) >= 0;
}

// Counted only where the limit is low enough for it to matter.
bool EnoughFreeDescriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= 256) {
    return true;
  }
  int free_descriptors = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (fcntl(fd, F_GETFD) < 0) ++free_descriptors;
  }
  return free_descriptors >= kDescriptorsForAClient;
}

std::optional<Device> OpenPcmFor(const WavSound& sound) {
  if (!EnoughFreeDescriptors()) return std::nullopt;
  Device device;
  device.pcm = OpenPcm(kDeviceName);
  if (!device.pcm) return std::nullopt;
  if (Configure(device, sound)) return device;
  // Closed first: the converting device may open the same hardware.
  device.pcm.reset();
  device.pcm = OpenPcm(kConvertingDeviceName);
  if (device.pcm && Configure(device, sound)) return device;
  return std::nullopt;
}

// Opens and configures the device on a thread of its own, so that a server
// that never answers keeps nobody waiting past kOpenLimit: the sound then
// counts as not made, and the thread, counted as running, closes what it
// opened itself and is never followed by the library's unloading.
std::optional<Device> OpenPcmWithin(const WavSound& sound) {
  // A device without a PCM is one that did not open.
  std::optional<Device> opened =
      CallWithin(device_threads, kOpenLimit, [sound] {
        return OpenPcmFor(sound).value_or(Device{});
      });
  if (!opened || !opened->pcm) return std::nullopt;
  return opened;
}

// What the playback thread has handed the device so far, and the steps by
// which the device took them while running.
struct WriteProgress {
  snd_pcm_uframes_t taken_in_all = 0;
  int failures = 0;
  snd_pcm_uframes_t consumed = 0;
  std::array<snd_pcm_uframes_t, kStepsKept> steps{};
  std::size_t step_count = 0;
  // The device's room does not show what it took: it counts more frames as
  // buffered than it was given, or nothing as taken for a while after its
  // start, as the pulse plugin's room follows the server's requests.
  bool unobservable = false;
};

void RecordStep(Playback& playback, WriteProgress& progress) {
  snd_pcm_t* pcm = playback.device.pcm.get();
  if (alsa.snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return;
  const snd_pcm_sframes_t avail = alsa.snd_pcm_avail(pcm);
  if (avail < 0) return;
  // The pulse plugin may report more room than the buffer holds.
  const snd_pcm_uframes_t buffer = playback.device.buffer;
  const snd_pcm_uframes_t buffered =
      buffer - std::min(buffer, static_cast<snd_pcm_uframes_t>(avail));
  if (buffered > progress.taken_in_all) {
    progress.unobservable = true;
    return;
  }
  const snd_pcm_uframes_t consumed = progress.taken_in_all - buffered;
  if (consumed <= progress.consumed) return;
  progress.steps[progress.step_count++ % kStepsKept] =
      consumed - progress.consumed;
  progress.consumed = consumed;
}

// The block the server takes each cycle, or 0 while unknown. A cycle's
// frames may be taken in pieces, and a look may come in the middle of
// them, but whole blocks (or a few at once) are the most frequent step.
// Before any step repeats, a last step that is a power of two stands for
// the block: PipeWire's quanta are, and the pieces seen were not (441 and
// 882 frames from the ALSA plugin's periods, 142 and 1166 for the rest of
// a block, 427 and 1892 from the pulse plugin).
snd_pcm_uframes_t ServerBlock(const WriteProgress& progress) {
  const std::size_t kept = std::min(progress.step_count, kStepsKept);
  snd_pcm_uframes_t block = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto count = static_cast<std::size_t>(
        std::count(progress.steps.begin(), progress.steps.begin() + kept,
                   progress.steps[i]));
    if (count > repeats || (count == repeats && progress.steps[i] > block)) {
      block = progress.steps[i];
      repeats = count;
    }
  }
  if (repeats >= kLeastStepRepeats) return block;
  if (progress.step_count == 0) return 0;
  const snd_pcm_uframes_t last =
      progress.steps[(progress.step_count - 1) % kStepsKept];
  return last >= kLeastPowerOfTwoBlock && (last & (last - 1)) == 0 ? last : 0;
}

// Where the silence after the last frame ends, so that the server plays the
// last frame whole. A server takes frames in whole blocks, and PipeWire's
// plugins lose or hold back the last piece of one: the ALSA plugin drops it
// when it is shorter than a period, pipewire-pulse plays it only on the
// drain. Silence up to the end of a block leaves no such piece, and a
// server whose blocks are no larger than a period (JACK's 256 frames) is
// kept waiting for little more than its resampler's frames. A block larger
// than a period gets a period more, in case it was misread.
//
// Before the steps show the block, a period the device rounded stands for
// it. Without either (the pulse plugin's steps follow its own requests, not
// the server's blocks), a period follows at first, so that the server has
// the last frame in a whole block while more is decided, and once the
// device is about to run out (`urgent`) a sound at a server's own
// rate is padded to a multiple of the largest block, which every
// power-of-two block divides. A sound the server resamples has no such
// multiple; it gets the largest block and a period, all of which a last
// block held back at the drain can be.
snd_pcm_uframes_t PaddedEnd(const Device& device, const WriteProgress& progress,
                            snd_pcm_uframes_t data_end, unsigned rate,
                            bool urgent) {
  // The least silence after the last frame.
  const snd_pcm_uframes_t tail =
      std::max(device.short_period, device.resampler_frames);
  snd_pcm_uframes_t block = ServerBlock(progress);
  if (block == 0) block = device.granted_block;
  if (block == 0 && !urgent) return data_end + tail;
  if (block == 0 && (rate == 44100 || rate == 48000)) {
    block = kLargestServerBlockFrames;
  }
  if (block == 0) {
    return data_end + LargestBlock(rate) + tail;
  }
  const snd_pcm_uframes_t least =
      block > device.period ? tail : device.resampler_frames;
  const snd_pcm_uframes_t end = data_end + least;
  return (end + block - 1) / block * block;
}

// One write of up to `frames` frames, or a wait of one slice when the
// device takes none. False when the playback must end: a stop is
// requested, the device takes nothing before the deadline, or a write
// fails in a way a few recoveries do not mend.
bool WriteSome(Playback& playback, const std::uint8_t* bytes,
               snd_pcm_uframes_t frames, WriteProgress& progress) {
  snd_pcm_t* pcm = playback.device.pcm.get();
  if (playback.stop_requested.load()) return false;
  RecordStep(playback, progress);
  const snd_pcm_sframes_t written = alsa.snd_pcm_writei(pcm, bytes, frames);
  if (written > 0) {
    progress.failures = 0;
    progress.taken_in_all += static_cast<snd_pcm_uframes_t>(written);
    // Once the device takes more than the first buffer it is playing, and
    // the allowance for a slow start no longer applies.
    if (progress.taken_in_all > playback.device.buffer) {
      SetDeadline(playback, Clock::now() + kStallLimit);
    } else {
      ExtendDeadline(playback, Clock::now() + kStallLimit);
    }
  } else if (written == 0 || written == -EAGAIN) {
    if (Clock::now() > DeadlineOf(playback)) return false;
    alsa.snd_pcm_wait(pcm, kWaitSliceMs);
  } else if (++progress.failures > kRecoveryTries ||
             alsa.snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
    return false;
  }
  return true;
}

// How long a device may take nothing while it still holds frames: the
// largest server block and a period no longer than one.
Clock::duration Patience(const Device& device, unsigned rate) {
  return FramesToDuration(LargestBlock(rate) + device.short_period, rate);
}

// Writes the sound's frames as the device takes them, ending early where a
// file turned out shorter than it claimed, then the silence after them,
// started in any case. False as for WriteSome, or when the device stops
// taking frames before it has taken the sound's.
bool WriteFrames(Playback& playback) {
  SoundData& data = *playback.data;
  const Device& device = playback.device;
  snd_pcm_t* pcm = device.pcm.get();
  const std::uint8_t* const bytes = data.sound.frames.data();
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const snd_pcm_uframes_t frames = data.sound.frames.size() / bytes_per_frame;
  WriteProgress progress;
  while (progress.taken_in_all < frames) {
    const snd_pcm_uframes_t taken = progress.taken_in_all;
    const snd_pcm_uframes_t wanted =
        taken + std::min(frames - taken, device.buffer);
    const FramesReady ready = WaitForFrames(
        data, (taken + 1) * bytes_per_frame, Clock::duration::zero());
    const snd_pcm_uframes_t ready_frames = ready.bytes / bytes_per_frame;
    if (ready_frames <= taken) {
      // The sound ends where its file did, or where its reading stalled.
      if (ready.final) break;
      if (playback.stop_requested.load()) return false;
      // A file still delivering its bytes is not a stalled device.
      WaitForFrames(data, (taken + 1) * bytes_per_frame, kWaitSlice);
      ExtendDeadline(playback, Clock::now() + kStallLimit);
      continue;
    }
    if (!WriteSome(playback, bytes + taken * bytes_per_frame,
                   std::min(wanted, ready_frames) - taken, progress)) {
      return false;
    }
  }
  // The silence is topped up as the server's block comes to light, until
  // the device has taken it all, stops running, or takes nothing for
  // longer than the largest block lasts (pipewire-pulse holds a piece
  // smaller than its block until the drain).
  const unsigned rate = data.sound.rate;
  const snd_pcm_uframes_t data_end = progress.taken_in_all;
  const Clock::duration patience = Patience(device, rate);
  snd_pcm_uframes_t consumed = progress.consumed;
  Clock::time_point progressed = Clock::now();
  bool urgent = false;
  while (true) {
    // Only once the device has taken some: a sound of a period or less
    // starts out that close to its end. A device whose taking cannot be
    // seen gives no warning.
    urgent = urgent || progress.unobservable ||
             (progress.consumed > 0 &&
              progress.taken_in_all - progress.consumed <= device.period);
    const snd_pcm_uframes_t end =
        PaddedEnd(device, progress, data_end, rate, urgent);
    if (progress.taken_in_all < end) {
      if (!WriteSome(playback, device.silence.get(),
                     std::min(end - progress.taken_in_all,
                              device.silence_frames),
                     progress)) {
        return false;
      }
      continue;
    }
    // A sound shorter than the buffer never reaches the start threshold.
    if (alsa.snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED &&
        alsa.snd_pcm_start(pcm) < 0) {
      return false;
    }
    if (ServerBlock(progress) != 0 || device.granted_block != 0 ||
        progress.consumed >= end ||
        alsa.snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
      return true;
    }
    if (progress.consumed != consumed) {
      consumed = progress.consumed;
      progressed = Clock::now();
    } else if (Clock::now() - progressed > patience) {
      return true;
    } else if (consumed == 0 && Clock::now() - progressed >
                                    FramesToDuration(2 * device.period, rate)) {
      progress.unobservable = true;
    }
    if (playback.stop_requested.load() ||
        Clock::now() > DeadlineOf(playback)) {
      return false;
    }
    // Not a wait on the device: it has room, and would return at once.
    std::this_thread::sleep_for(
        FramesToDuration(std::max<snd_pcm_uframes_t>(1, device.period / 4),
                         rate));
    RecordStep(playback, progress);
  }
}

// Some sound-server plugins poll without sleeping while they drain, so the
// buffer is waited down to its last period here first, in plain sleeps.
// Only the plugin's own buffer counts: a server's latency beyond it is left
// to the drain, which alone knows when the server has played it. Draining
// earlier loses PipeWire's last block again. But a server may also stop
// taking frames short of a whole block (pipewire-pulse waits for a full
// quantum) until it is told to drain, so the wait also ends once the buffer
// has not shrunk for longer than the largest block takes to play.
void SleepWhileBuffered(Playback& playback, unsigned rate) {
  snd_pcm_t* pcm = playback.device.pcm.get();
  const snd_pcm_uframes_t buffer = playback.device.buffer;
  const snd_pcm_uframes_t period = playback.device.period;
  const Clock::duration patience = Patience(playback.device, rate);
  snd_pcm_uframes_t before = buffer + 1;
  Clock::time_point shrunk = Clock::now();
  while (!playback.stop_requested.load() &&
         Clock::now() < DeadlineOf(playback)) {
    const snd_pcm_sframes_t avail = alsa.snd_pcm_avail(pcm);
    if (avail < 0) return;
    const snd_pcm_uframes_t buffered =
        buffer - std::min(buffer, static_cast<snd_pcm_uframes_t>(avail));
    if (buffered <= period) return;
    if (buffered < before) {
      before = buffered;
      shrunk = Clock::now();
    } else if (Clock::now() - shrunk > patience) {
      return;
    }
    std::this_thread::sleep_for(
        FramesToDuration(std::min(buffered - period, period), rate));
  }
}

void RunPlayback(std::shared_ptr<Playback> shared) {
  Playback& playback = *shared;
  const WavSound& sound = playback.data->sound;
  snd_pcm_t* pcm = playback.device.pcm.get();
  if (WriteFrames(playback)) {
    // Sound-server plugins drain without a timeout; past this deadline the
    // caller stops waiting for the drain.
    snd_pcm_sframes_t delay = 0;
    if (alsa.snd_pcm_delay(pcm, &delay) < 0) delay = 0;
    const snd_pcm_uframes_t buffer = playback.device.buffer;
    const snd_pcm_uframes_t queued =
        delay > 0 ? std::max(buffer, static_cast<snd_pcm_uframes_t>(delay))
                  : buffer;
    ExtendDeadline(playback, Clock::now() +
                                 FramesToDuration(queued, sound.rate) +
                                 kStallLimit);
    SleepWhileBuffered(playback, sound.rate);
    alsa.snd_pcm_nonblock(pcm, 0);
    alsa.snd_pcm_drain(pcm);
    playback.playing.store(false);
  } else {
    playback.playing.store(false);
    alsa.snd_pcm_drop(pcm);
  }
  playback.device.pcm.reset();
}

}  // namespace

struct DeviceSound {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  std::optional<Device> ready_device;
  std::shared_ptr<Playback> playback;
  std::future<void> finished;
};

namespace {

// Asks the sound's playback to stop and waits for it, but not for a thread
// stuck in a stalled device past its deadline: that one is left to itself.
void StopPlayback(DeviceSound& sound) {
  if (!sound.playback) return;
  sound.playback->stop_requested.store(true);
  sound.finished.wait_until(DeadlineOf(*sound.playback));
  sound.playback.reset();
  sound.finished = {};
}

}  // namespace

bool OpenDevice() {
  if (library) return true;
  std::unique_ptr<void, LibraryCloser> handle(
      dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return false;
  AlsaFunctions loaded;
  bool complete = true;
#define CHIME_RESOLVE_ALSA(name)                     \
  loaded.name = reinterpret_cast<decltype(&::name)>( \
      dlsym(handle.get(), #name));                   \
  complete = complete && loaded.name != nullptr;
  CHIME_ALSA_FUNCTIONS(CHIME_RESOLVE_ALSA)
#undef CHIME_RESOLVE_ALSA
  if (!complete) return false;
  // A table kept for a stuck thread already holds these same addresses.
  if (NoThreadRunning(device_threads)) alsa = loaded;
  library = std::move(handle);
  alsa.snd_lib_error_set_handler(&SilentErrorHandler);
  return true;
}

bool DeviceIsOpen() { return library != nullptr; }

void CloseDevice() {
  if (!library) return;
  if (NoThreadRunning(device_threads)) {
    alsa.snd_config_update_free_global();
    alsa = {};
    library.reset();
  } else {
    // A stuck thread may still return into the library: it stays loaded
    // for the rest of the process.
    static_cast<void>(library.release());
  }
}

bool DeviceQuiescent() { return NoThreadRunning(device_threads); }

void DestroyDeviceSound(DeviceSound* sound) {
  StopPlayback(*sound);
  delete sound;
}

UniqueDeviceSound MakeDeviceSound(std::shared_ptr<SoundData> data) {
  if (!library) return nullptr;
  auto device = OpenPcmWithin(data->sound);
  if (!device) return nullptr;
  UniqueDeviceSound sound;
  try {
    sound.reset(new DeviceSound);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  sound->data = std::move(data);
  sound->ready_device = std::move(device);
  return sound;
}

bool PlayDeviceSound(DeviceSound& sound) {
  StopPlayback(sound);
  std::optional<Device> device = std::move(sound.ready_device);
  sound.ready_device.reset();
  if (!device) device = OpenPcmWithin(sound.data->sound);
  if (!device) return false;

  auto playback = std::make_shared<Playback>();
  playback->data = sound.data;
  playback->device = std::move(*device);
  ExtendDeadline(*playback, Clock::now() + kStartLimit);
  std::future<void> finished = playback->finished.get_future();
  // Detached from the start: a thread stuck in a stalled device must not
  // hold up the release of its sound or the end of the process. The end is
  // told once the thread no longer counts, so that a close after it unloads
  // the library.
  if (!StartCountedThread(
          device_threads, [playback] { RunPlayback(playback); },
          [playback] { playback->finished.set_value(); })) {
    return false;
  }
  sound.playback = std::move(playback);
  sound.finished = std::move(finished);
  return true;
}

bool DeviceSoundPlaying(const DeviceSound& sound) {
  const Playback* playback = sound.playback.get();
  return playback != nullptr && playback->playing.load() &&
         Clock::now() <= DeadlineOf(*playback);
}

}  // namespace chime
