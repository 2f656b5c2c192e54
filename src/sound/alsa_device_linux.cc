// The sound device on ALSA. libasound is loaded at run time, so a machine
// without it simply has no sound. Each playing sound owns a PCM and a
// thread that writes its frames and drains the device; the caller only
// reads atomic state, and gives up on a thread whose device stalls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Periods of about 10 ms and a buffer of a few of them keep start-up
// latency and the tail after the last frame short.
constexpr unsigned kPeriodsPerSecond = 100;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 4;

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
std::atomic<int> running_threads{0};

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
  snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
  alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, nullptr);
  alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
  if (alsa.snd_pcm_hw_params(pcm, hw.get()) < 0 ||
      alsa.snd_pcm_hw_params_get_period_size(hw.get(), &device.period,
                                             nullptr) < 0 ||
      alsa.snd_pcm_hw_params_get_buffer_size(hw.get(), &device.buffer) < 0 ||
      device.period == 0 || device.buffer == 0) {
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

// An open that the caller stopped waiting for closes what it opened itself.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
  std::optional<Device> device;
};

// Opens and configures the device on a thread of its own, so that a server
// that never answers keeps nobody waiting past kOpenLimit: the sound then
// counts as not made, and the thread, counted as running, is left to
// itself and never followed by the library's unloading.
std::optional<Device> OpenPcmWithin(const WavSound& sound) {
  std::shared_ptr<PendingOpen> pending;
  try {
    pending = std::make_shared<PendingOpen>();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  running_threads.fetch_add(1);
  try {
    std::thread([pending, sound] {
      std::optional<Device> device = OpenPcmFor(sound);
      {
        const std::lock_guard lock(pending->mutex);
        if (!pending->abandoned) pending->device = std::move(device);
        pending->done = true;
      }
      pending->done_signal.notify_one();
      device.reset();
      running_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running_threads.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_signal.wait_for(lock, kOpenLimit,
                                     [&] { return pending->done; })) {
    pending->abandoned = true;
    return std::nullopt;
  }
  return std::move(pending->device);
}

// Writes the sound's frames as the device takes them, ending early where a
// file turned out shorter than it claimed. False when a stop is requested,
// the device takes nothing before the deadline, or a write fails in a way
// a few recoveries do not mend.
bool WriteFrames(Playback& playback) {
  snd_pcm_t* pcm = playback.device.pcm.get();
  SoundData& data = *playback.data;
  const std::uint8_t* const bytes = data.sound.frames.data();
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const snd_pcm_uframes_t frames = data.sound.frames.size() / bytes_per_frame;
  int failures = 0;
  snd_pcm_uframes_t taken_in_all = 0;
  while (taken_in_all < frames) {
    if (playback.stop_requested.load()) return false;
    const snd_pcm_uframes_t wanted =
        taken_in_all + std::min(frames - taken_in_all, playback.device.buffer);
    const FramesReady ready = WaitForFrames(
        data, (taken_in_all + 1) * bytes_per_frame, Clock::duration::zero());
    const snd_pcm_uframes_t ready_frames = ready.bytes / bytes_per_frame;
    if (ready_frames <= taken_in_all) {
      // The sound ends where its file did, or where its reading stalled.
      if (ready.final) return true;
      // A file still delivering its bytes is not a stalled device.
      WaitForFrames(data, (taken_in_all + 1) * bytes_per_frame, kWaitSlice);
      ExtendDeadline(playback, Clock::now() + kStallLimit);
      continue;
    }
    const snd_pcm_sframes_t written =
        alsa.snd_pcm_writei(pcm, bytes + taken_in_all * bytes_per_frame,
                            std::min(wanted, ready_frames) - taken_in_all);
    if (written > 0) {
      const auto taken = static_cast<snd_pcm_uframes_t>(written);
      failures = 0;
      taken_in_all += taken;
      // Once the device takes more than the first buffer it is playing,
      // and the allowance for a slow start no longer applies.
      if (taken_in_all > playback.device.buffer) {
        SetDeadline(playback, Clock::now() + kStallLimit);
      } else {
        ExtendDeadline(playback, Clock::now() + kStallLimit);
      }
    } else if (written == 0 || written == -EAGAIN) {
      if (Clock::now() > DeadlineOf(playback)) return false;
      alsa.snd_pcm_wait(pcm, kWaitSliceMs);
    } else if (++failures > kRecoveryTries ||
               alsa.snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
      return false;
    }
  }
  return true;
}

// Some sound-server plugins poll without sleeping while they drain, so the
// buffer is waited down to its last period here first, in plain sleeps.
// Only the plugin's own buffer counts: a server's latency beyond it is left
// to the drain, which alone knows when the server has played it.
void SleepWhileBuffered(Playback& playback, unsigned rate) {
  snd_pcm_t* pcm = playback.device.pcm.get();
  const snd_pcm_uframes_t buffer = playback.device.buffer;
  const snd_pcm_uframes_t period = playback.device.period;
  while (!playback.stop_requested.load() &&
         Clock::now() < DeadlineOf(playback)) {
    const snd_pcm_sframes_t avail = alsa.snd_pcm_avail(pcm);
    if (avail < 0) return;
    const snd_pcm_uframes_t buffered =
        buffer - std::min(buffer, static_cast<snd_pcm_uframes_t>(avail));
    if (buffered <= period) return;
    std::this_thread::sleep_for(FramesToDuration(buffered - period, rate));
  }
}

void RunPlayback(std::shared_ptr<Playback> shared) {
  Playback& playback = *shared;
  const WavSound& sound = playback.data->sound;
  snd_pcm_t* pcm = playback.device.pcm.get();
  bool played = WriteFrames(playback);
  // A sound shorter than the buffer never reaches the start threshold.
  if (played && alsa.snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
    played = alsa.snd_pcm_start(pcm) >= 0;
  }
  if (played) {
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
  running_threads.fetch_sub(1);
  playback.finished.set_value();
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
  if (running_threads.load() == 0) alsa = loaded;
  library = std::move(handle);
  alsa.snd_lib_error_set_handler(&SilentErrorHandler);
  return true;
}

bool DeviceIsOpen() { return library != nullptr; }

void CloseDevice() {
  if (!library) return;
  if (running_threads.load() == 0) {
    alsa.snd_config_update_free_global();
    alsa = {};
    library.reset();
  } else {
    // A stuck thread may still return into the library: it stays loaded
    // for the rest of the process.
    static_cast<void>(library.release());
  }
}

bool DeviceQuiescent() { return running_threads.load() == 0; }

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
  running_threads.fetch_add(1);
  try {
    // Detached from the start: a thread stuck in a stalled device must not
    // hold up the release of its sound or the end of the process.
    std::thread(RunPlayback, playback).detach();
  } catch (const std::system_error&) {
    running_threads.fetch_sub(1);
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
