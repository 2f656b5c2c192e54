#include "sound/sound_end.h"

#include <algorithm>
#include <utility>

#include "platform/bounds.h"

namespace chime {
namespace {

// Periods of about 10 ms keep the wake-ups and the tail after the last
// frame short.
constexpr unsigned kPeriodsPerSecond = 100;
// A sound server takes frames in blocks of its own (PipeWire's quantum, up
// to 2048 frames at 44100 Hz by default), all at once each cycle. A buffer
// smaller than a block leaves a gap in every block; one of a block and a
// period still left pipewire-pulse short at 2048 frames now and then, as
// it asks for the next block only once it has read one. So the buffer
// holds two of the largest blocks and a period (about 100 ms). That costs
// no time at the end, as what it holds then is the sound itself.
constexpr Frames kLargestServerBlockFrames = 2048;
constexpr unsigned kServerBlockRate = 44100;
// A server's resampler holds back its last input frames until more follow:
// PipeWire's, at its default quality, 32 when raising a rate and under 1 ms
// of them when lowering one.
constexpr Frames kResamplerFrames = 32;
constexpr unsigned kResamplerFramesPerSecond = 1000;
// The server's block is read from the steps by which the device takes
// frames; the most frequent of the last few, once seen twice.
constexpr std::size_t kLeastStepRepeats = 2;
constexpr Frames kLeastPowerOfTwoBlock = 64;

EndClock::duration FramesToDuration(Frames frames, unsigned rate) {
  return std::chrono::duration_cast<EndClock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

// The largest server block in frames at the sound's rate.
Frames LargestBlock(unsigned rate) {
  return (kLargestServerBlockFrames * rate + kServerBlockRate - 1) /
         kServerBlockRate;
}

}  // namespace

Route RouteFromDescription(std::string_view description) {
  // The plugins' own names, as alsa-lib's I/O plugin layer prints them.
  constexpr std::pair<std::string_view, Route> kNames[] = {
      {"ALSA <-> JACK PCM I/O Plugin", Route::kJack},
      {"ALSA <-> PulseAudio PCM I/O Plugin", Route::kPulse},
      {"ALSA <-> PipeWire PCM I/O Plugin", Route::kPipeWire},
  };
  for (const auto& [name, route] : kNames) {
    if (description.find(name) != std::string_view::npos) return route;
  }
  return Route::kUnknown;
}

// On JACK one cycle a period: the plugin hands frames over a cycle at a
// time anyway, and the wait before the drain ends a cycle sooner. Through
// the pulse plugin the period is the server's request size (minreq), and
// pipewire-pulse sizes its cycles by it: periods of 2.5 and 5 ms ended a
// few ms sooner but lost frames in most plays of 200 ms and more.
Frames WishedPeriod(Route route, unsigned rate, Frames smallest_period) {
  if (route == Route::kJack && smallest_period > 0) return smallest_period;
  return std::max<Frames>(1, rate / kPeriodsPerSecond);
}

Frames WishedBuffer(Route route, unsigned rate) {
  return 2 * LargestBlock(rate) + WishedPeriod(route, rate, 0);
}

StreamShape ShapeOf(Route route, unsigned rate, Frames period, Frames buffer,
                    Frames smallest_period) {
  StreamShape shape;
  shape.route = route;
  shape.rate = rate;
  shape.period = period;
  shape.buffer = buffer;
  if (route == Route::kJack && smallest_period > 0) {
    // The JACK plugin's least period is one cycle of the server.
    shape.granted_block = smallest_period;
  } else if (period != WishedPeriod(route, rate, smallest_period)) {
    shape.granted_block = smallest_period > 0 && period % smallest_period == 0
                              ? smallest_period
                              : period;
    // A step longer than any server block is the plugin's own least
    // period (the pulse plugin's 64 frames at a rate of 10 Hz), not a
    // block the server takes.
    if (shape.granted_block > LargestBlock(rate)) shape.granted_block = 0;
  }
  shape.resampler_frames =
      std::max<Frames>(kResamplerFrames, rate / kResamplerFramesPerSecond);
  shape.silence_frames = std::max(period, shape.resampler_frames);
  shape.short_period = std::min(period, LargestBlock(rate));
  return shape;
}

void NoteReading(EndWatch& watch, const StreamShape& shape,
                 const StreamReading& reading) {
  if (reading.state != PcmState::kRunning || !reading.avail) return;
  // The pulse plugin may report more room than the buffer holds.
  const Frames buffered = shape.buffer - std::min(shape.buffer, *reading.avail);
  if (buffered > watch.handed) {
    watch.unobservable = true;
    return;
  }
  const Frames consumed = watch.handed - buffered;
  if (consumed <= watch.consumed) return;
  watch.steps[watch.step_count++ % kStepsKept] = consumed - watch.consumed;
  watch.consumed = consumed;
}

// A cycle's frames may be taken in pieces, and a look may come in the
// middle of them, but whole blocks (or a few at once) are the most frequent
// step. Before any step repeats, a last step that is a power of two stands
// for the block: PipeWire's quanta are, and the pieces seen were not (441
// and 882 frames from the ALSA plugin's periods, 142 and 1166 for the rest
// of a block, 427 and 1892 from the pulse plugin).
Frames ServerBlock(const EndWatch& watch) {
  const std::size_t kept = std::min(watch.step_count, kStepsKept);
  Frames block = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto count = static_cast<std::size_t>(std::count(
        watch.steps.begin(), watch.steps.begin() + kept, watch.steps[i]));
    if (count > repeats || (count == repeats && watch.steps[i] > block)) {
      block = watch.steps[i];
      repeats = count;
    }
  }
  if (repeats >= kLeastStepRepeats) return block;
  if (watch.step_count == 0) return 0;
  const Frames last = watch.steps[(watch.step_count - 1) % kStepsKept];
  return last >= kLeastPowerOfTwoBlock && (last & (last - 1)) == 0 ? last : 0;
}

// So that the server plays the last frame whole. A server takes frames in
// whole blocks, and PipeWire's plugins lose or hold back the last piece of
// one: the ALSA plugin drops it when it is shorter than a period,
// pipewire-pulse plays it only on the drain. Silence up to the end of a
// block leaves no such piece, and a server whose blocks are no larger than
// a period (JACK's 256 frames) is kept waiting for little more than its
// resampler's frames. A block larger than a period gets a period more, in
// case it was misread.
//
// Before the steps show the block, a period the device rounded stands for
// it. Without either, a period follows at first, so that the server has
// the last frame in a whole block while more is decided, and once the
// device is about to run out (`urgent`) a sound at a server's own rate is
// padded to a multiple of the largest block, which every power-of-two
// block divides. A sound the server resamples has no such multiple; it
// gets the largest block and a period, all of which a last block held back
// at the drain can be.
Frames PaddedEnd(const StreamShape& shape, const EndWatch& watch,
                 Frames data_end, bool urgent) {
  // The pulse plugin's drain (pa_stream_drain) ends once the server has
  // played all it was given, a last piece of a block included, so that
  // route needs no block filled and waits for no more than that.
  if (shape.route == Route::kPulse) return data_end + shape.resampler_frames;
  // The least silence after the last frame.
  const Frames tail = std::max(shape.short_period, shape.resampler_frames);
  Frames block = ServerBlock(watch);
  if (block == 0) block = shape.granted_block;
  if (block == 0 && !urgent) return data_end + tail;
  if (block == 0 && (shape.rate == 44100 || shape.rate == 48000)) {
    block = kLargestServerBlockFrames;
  }
  if (block == 0) return data_end + LargestBlock(shape.rate) + tail;
  const Frames least = block > shape.period ? tail : shape.resampler_frames;
  const Frames end = (data_end + least + block - 1) / block * block;
  // JACK plays a client's last cycle once more when the client stops right
  // after handing it over (its ports keep that buffer): the sound's own
  // last frames were heard again in most plays. With one more cycle of
  // silence what repeats is silence.
  return shape.route == Route::kJack ? end + block : end;
}

// The largest server block and a period no longer than one.
EndClock::duration Patience(const StreamShape& shape) {
  return FramesToDuration(LargestBlock(shape.rate) + shape.short_period,
                          shape.rate);
}

void BeginTail(EndWatch& watch, EndClock::time_point now) {
  watch.data_end = watch.handed;
  watch.urgent = false;
  watch.consumed_seen = watch.consumed;
  watch.progressed = now;
}

// The silence is topped up as the server's block comes to light, until the
// device has taken it all, stops running, or takes nothing for longer than
// the largest block lasts (pipewire-pulse holds a piece smaller than its
// block until the drain).
TailAction NextTailAction(EndWatch& watch, const StreamShape& shape,
                          PcmState state, EndClock::time_point now) {
  // Only once the device has taken some: a sound of a period or less
  // starts out that close to its end. A device whose taking cannot be seen
  // gives no warning.
  watch.urgent = watch.urgent || watch.unobservable ||
                 (watch.consumed > 0 &&
                  watch.handed - watch.consumed <= shape.period);
  const Frames end = PaddedEnd(shape, watch, watch.data_end, watch.urgent);
  if (watch.handed < end) {
    return {TailAction::kWriteSilence,
            std::min(end - watch.handed, shape.silence_frames), {}};
  }
  // A sound shorter than the buffer never reaches the start threshold.
  if (state == PcmState::kPrepared) return {TailAction::kStart, 0, {}};
  // The pulse plugin's drain is what knows when the server is done.
  if (shape.route == Route::kPulse) return {TailAction::kDrain, 0, {}};
  if (ServerBlock(watch) != 0 || shape.granted_block != 0 ||
      watch.consumed >= end || state != PcmState::kRunning) {
    return {TailAction::kDrain, 0, {}};
  }
  if (watch.consumed != watch.consumed_seen) {
    watch.consumed_seen = watch.consumed;
    watch.progressed = now;
  } else if (now - watch.progressed > Patience(shape)) {
    return {TailAction::kDrain, 0, {}};
  } else if (watch.consumed_seen == 0 &&
             now - watch.progressed >
                 FramesToDuration(2 * shape.period, shape.rate)) {
    watch.unobservable = true;
  }
  // Not a wait on the device: it has room, and would return at once.
  return {TailAction::kWait, 0,
          FramesToDuration(std::max<Frames>(1, shape.period / 4), shape.rate)};
}

// Sound-server plugins drain without a timeout; past this the caller stops
// waiting for the drain.
EndClock::duration DrainAllowance(const StreamShape& shape,
                                  std::optional<Frames> delay) {
  const Frames queued =
      delay && *delay > 0 ? std::max(shape.buffer, *delay) : shape.buffer;
  return FramesToDuration(queued, shape.rate) + kStallLimit;
}

void BeginBufferWait(BufferWatch& watch, EndClock::time_point now) {
  watch.before = ~Frames{0};
  watch.shrunk = now;
}

// Only the plugin's own buffer counts: a server's latency beyond it is left
// to the drain, which alone knows when the server has played it. Draining
// earlier loses PipeWire's last block again. But a server may also stop
// taking frames short of a whole block (pipewire-pulse waits for a full
// quantum) until it is told to drain, so the wait also ends once the buffer
// has not shrunk for longer than the largest block takes to play.
std::optional<EndClock::duration> SleepBeforeDrain(BufferWatch& watch,
                                                   const StreamShape& shape,
                                                   Frames avail,
                                                   EndClock::time_point now) {
  // The pulse plugin's drain waits on its server without polling.
  if (shape.route == Route::kPulse) return std::nullopt;
  const Frames buffered = shape.buffer - std::min(shape.buffer, avail);
  if (buffered <= shape.period) return std::nullopt;
  if (buffered < watch.before) {
    watch.before = buffered;
    watch.shrunk = now;
  } else if (now - watch.shrunk > Patience(shape)) {
    return std::nullopt;
  }
  return FramesToDuration(std::min(buffered - shape.period, shape.period),
                          shape.rate);
}

}  // namespace chime
