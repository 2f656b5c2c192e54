// The end of a sound on a device that takes frames on its own clock: how
// much silence follows the last frame, when the device may drain, and how
// long each wait may last. Fed with what the device reports over time and
// free of any audio library, so that its rules can be tried on recorded
// traces without a server.
#ifndef CHIME_SOUND_SOUND_END_H_
#define CHIME_SOUND_SOUND_END_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace chime {

using Frames = std::uint64_t;
using EndClock = std::chrono::steady_clock;

// Where ALSA's default device leads, as far as the end of a sound cares.
enum class Route {
  kUnknown,   // a card, or a plugin not named below: inferred from steps
  kJack,      // ALSA's JACK plugin
  kPulse,     // ALSA's PulseAudio plugin (PulseAudio or pipewire-pulse)
  kPipeWire,  // PipeWire's ALSA plugin
};

// The route an opened PCM's description (snd_pcm_dump) names: the I/O
// plugin at the end of its chain of slaves.
Route RouteFromDescription(std::string_view description);

// What the device granted, and what follows from it.
struct StreamShape {
  Route route = Route::kUnknown;
  Frames period = 0;
  Frames buffer = 0;
  unsigned rate = 0;
  // A device that rounds the period to its own steps (the JACK plugin, to
  // whole JACK periods) takes frames in blocks of its smallest period; 0
  // when it granted the period asked for.
  Frames granted_block = 0;
  // What a resampler in the server keeps back.
  Frames resampler_frames = 0;
  // The period where it is no longer than the largest server block. The
  // pulse plugin grants at least 64 frames, 6.4 s of a 10 Hz sound: the
  // silence after the last frame and the waits for the server are measured
  // in server blocks, not in such periods.
  Frames short_period = 0;
  // The most silence written at once.
  Frames silence_frames = 0;
};

// The period and buffer asked of a device on route for a sound at rate.
// smallest_period is the least the device offers (0 when unknown).
Frames WishedPeriod(Route route, unsigned rate, Frames smallest_period);
Frames WishedBuffer(Route route, unsigned rate);

// The shape of a device on route that granted period and buffer, whose
// smallest period is smallest_period (0 when unknown).
StreamShape ShapeOf(Route route, unsigned rate, Frames period, Frames buffer,
                    Frames smallest_period);

enum class PcmState { kPrepared, kRunning, kOther };

// One look at the device: its state and its room (nothing when it could
// not tell).
struct StreamReading {
  PcmState state = PcmState::kOther;
  std::optional<Frames> avail;
};

inline constexpr std::size_t kStepsKept = 16;

// What has been handed to the device, and the steps by which it took them.
struct EndWatch {
  Frames handed = 0;
  Frames consumed = 0;
  std::array<Frames, kStepsKept> steps{};
  std::size_t step_count = 0;
  // The device's room does not show what it took: it counts more frames as
  // buffered than it was given, or nothing as taken for a while after its
  // start, as the pulse plugin's room follows the server's requests.
  bool unobservable = false;
  // After the last frame of the sound.
  Frames data_end = 0;
  bool urgent = false;
  Frames consumed_seen = 0;
  EndClock::time_point progressed{};
};

// A look at a running device, taken before each write and after each wait.
void NoteReading(EndWatch& watch, const StreamShape& shape,
                 const StreamReading& reading);

// The block the server takes each cycle, or 0 while unknown.
Frames ServerBlock(const EndWatch& watch);

// Where the silence after the last frame (at data_end) ends.
Frames PaddedEnd(const StreamShape& shape, const EndWatch& watch,
                 Frames data_end, bool urgent);

// How long a device may take nothing while it still holds frames.
EndClock::duration Patience(const StreamShape& shape);

// From the last frame on.
void BeginTail(EndWatch& watch, EndClock::time_point now);

struct TailAction {
  enum Kind {
    kWriteSilence,  // frames of silence, then ask again
    kStart,         // start the device, then ask again
    kDrain,         // the silence is complete: drain
    kWait,          // wait this long, look at the device, ask again
  } kind = kWait;
  Frames frames = 0;
  EndClock::duration wait{};
};

// What to do next after the last frame, the device being in state now.
TailAction NextTailAction(EndWatch& watch, const StreamShape& shape,
                          PcmState state, EndClock::time_point now);

// How long the drain may take once a device that reports delay (nothing
// when it cannot) is told to drain.
EndClock::duration DrainAllowance(const StreamShape& shape,
                                  std::optional<Frames> delay);

// The wait before the drain: some sound-server plugins poll without
// sleeping while they drain, so the buffer is slept down to its last
// period first, unless it stops shrinking.
struct BufferWatch {
  Frames before = ~Frames{0};
  EndClock::time_point shrunk{};
};
void BeginBufferWait(BufferWatch& watch, EndClock::time_point now);
// How long to sleep before looking again, or nothing: drain now.
std::optional<EndClock::duration> SleepBeforeDrain(BufferWatch& watch,
                                                   const StreamShape& shape,
                                                   Frames avail,
                                                   EndClock::time_point now);

}  // namespace chime

#endif  // CHIME_SOUND_SOUND_END_H_
