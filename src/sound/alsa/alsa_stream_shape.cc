#include "sound/alsa/alsa_stream_shape.h"

#include <algorithm>

namespace chime::alsa {
namespace {

// Periods of about 10 ms keep the wake-ups and the tail after the last
// frame short.
constexpr unsigned kPeriodsPerSecond = 100;

// The plugins' names as alsa-lib's I/O plugin layer prints them.
constexpr DestinationTraits kDestinations[] = {
    {.destination = Destination::kUnknown,
     .name = "unknown",
     .plugin = "",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = false},
    {.destination = Destination::kJackPlugin,
     .name = "jack",
     .plugin = "ALSA <-> JACK PCM I/O Plugin",
     .least_period_is_cycle = true,
     .replays_last_cycle = true,
     .drain_waits_on_server = false},
    {.destination = Destination::kPulsePlugin,
     .name = "pulse",
     .plugin = "ALSA <-> PulseAudio PCM I/O Plugin",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = true},
    {.destination = Destination::kPipeWirePlugin,
     .name = "pipewire",
     .plugin = "ALSA <-> PipeWire PCM I/O Plugin",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = false},
};

}  // namespace

const DestinationTraits& TraitsOf(Destination destination) {
  for (const DestinationTraits& traits : kDestinations) {
    if (traits.destination == destination) return traits;
  }
  return kDestinations[0];
}

Destination DestinationFromDescription(std::string_view description) {
  for (const DestinationTraits& traits : kDestinations) {
    if (!traits.plugin.empty() &&
        description.find(traits.plugin) != std::string_view::npos) {
      return traits.destination;
    }
  }
  return Destination::kUnknown;
}

Destination DestinationNamed(std::string_view name) {
  for (const DestinationTraits& traits : kDestinations) {
    if (traits.name == name) return traits.destination;
  }
  return Destination::kUnknown;
}

// On JACK one cycle a period: the plugin hands frames over a cycle at a
// time anyway, and the wait before the drain ends a cycle sooner. Through
// the pulse plugin the period is the server's request size (minreq), and
// pipewire-pulse sizes its cycles by it: periods of 2.5 and 5 ms ended a
// few ms sooner but lost frames in most plays of 200 ms and more.
Frames WishedPeriod(Destination destination, unsigned rate,
                        Frames smallest_period) {
  if (TraitsOf(destination).least_period_is_cycle && smallest_period > 0) {
    return smallest_period;
  }
  return std::max<Frames>(1, rate / kPeriodsPerSecond);
}

// A buffer smaller than a server block leaves a gap in every block; one of
// a block and a period still left pipewire-pulse short at 2048 frames now
// and then, as it asks for the next block only once it has read one. So
// the buffer holds two of the largest blocks and a period (about 100 ms).
// That costs no time at the end, as what it holds then is the sound itself.
Frames WishedBuffer(Destination destination, unsigned rate) {
  return 2 * LargestServerBlock(rate) + WishedPeriod(destination, rate, 0);
}

StreamShape ShapeOf(Destination destination, unsigned rate, Frames period,
                            Frames buffer, Frames smallest_period) {
  StreamShape shape;
  shape.destination = destination;
  shape.rate = rate;
  shape.period = period;
  shape.buffer = buffer;
  if (TraitsOf(destination).least_period_is_cycle && smallest_period > 0) {
    shape.granted_block = smallest_period;
  } else if (period != WishedPeriod(destination, rate, smallest_period)) {
    shape.granted_block = smallest_period > 0 && period % smallest_period == 0
                              ? smallest_period
                              : period;
    // A step longer than any server block is the plugin's own least
    // period (the pulse plugin's 64 frames at a rate of 10 Hz), not a
    // block the server takes.
    if (shape.granted_block > LargestServerBlock(rate)) {
      shape.granted_block = 0;
    }
  }
  shape.resampler_frames = ResamplerFrames(rate);
  shape.silence_frames = std::max(period, shape.resampler_frames);
  shape.short_period = std::min(period, LargestServerBlock(rate));
  return shape;
}

}  // namespace chime::alsa
