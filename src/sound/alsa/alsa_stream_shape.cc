#include "sound/alsa/alsa_stream_shape.h"

#include <algorithm>

namespace chime {
namespace {

// Periods of about 10 ms keep the wake-ups and the tail after the last
// frame short.
constexpr unsigned kPeriodsPerSecond = 100;

// The plugins' names as alsa-lib's I/O plugin layer prints them.
constexpr AlsaRouteTraits kRoutes[] = {
    {.route = AlsaRoute::kUnknown,
     .name = "unknown",
     .plugin = "",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = false},
    {.route = AlsaRoute::kJackPlugin,
     .name = "jack",
     .plugin = "ALSA <-> JACK PCM I/O Plugin",
     .least_period_is_cycle = true,
     .replays_last_cycle = true,
     .drain_waits_on_server = false},
    {.route = AlsaRoute::kPulsePlugin,
     .name = "pulse",
     .plugin = "ALSA <-> PulseAudio PCM I/O Plugin",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = true},
    {.route = AlsaRoute::kPipeWirePlugin,
     .name = "pipewire",
     .plugin = "ALSA <-> PipeWire PCM I/O Plugin",
     .least_period_is_cycle = false,
     .replays_last_cycle = false,
     .drain_waits_on_server = false},
};

}  // namespace

const AlsaRouteTraits& AlsaTraitsOf(AlsaRoute route) {
  for (const AlsaRouteTraits& traits : kRoutes) {
    if (traits.route == route) return traits;
  }
  return kRoutes[0];
}

AlsaRoute AlsaRouteFromDescription(std::string_view description) {
  for (const AlsaRouteTraits& traits : kRoutes) {
    if (!traits.plugin.empty() &&
        description.find(traits.plugin) != std::string_view::npos) {
      return traits.route;
    }
  }
  return AlsaRoute::kUnknown;
}

AlsaRoute AlsaRouteNamed(std::string_view name) {
  for (const AlsaRouteTraits& traits : kRoutes) {
    if (traits.name == name) return traits.route;
  }
  return AlsaRoute::kUnknown;
}

// On JACK one cycle a period: the plugin hands frames over a cycle at a
// time anyway, and the wait before the drain ends a cycle sooner. Through
// the pulse plugin the period is the server's request size (minreq), and
// pipewire-pulse sizes its cycles by it: periods of 2.5 and 5 ms ended a
// few ms sooner but lost frames in most plays of 200 ms and more.
Frames WishedAlsaPeriod(AlsaRoute route, unsigned rate,
                        Frames smallest_period) {
  if (AlsaTraitsOf(route).least_period_is_cycle && smallest_period > 0) {
    return smallest_period;
  }
  return std::max<Frames>(1, rate / kPeriodsPerSecond);
}

// A buffer smaller than a server block leaves a gap in every block; one of
// a block and a period still left pipewire-pulse short at 2048 frames now
// and then, as it asks for the next block only once it has read one. So
// the buffer holds two of the largest blocks and a period (about 100 ms).
// That costs no time at the end, as what it holds then is the sound itself.
Frames WishedAlsaBuffer(AlsaRoute route, unsigned rate) {
  return 2 * LargestServerBlock(rate) + WishedAlsaPeriod(route, rate, 0);
}

AlsaStreamShape AlsaShapeOf(AlsaRoute route, unsigned rate, Frames period,
                            Frames buffer, Frames smallest_period) {
  AlsaStreamShape shape;
  shape.route = route;
  shape.rate = rate;
  shape.period = period;
  shape.buffer = buffer;
  if (AlsaTraitsOf(route).least_period_is_cycle && smallest_period > 0) {
    shape.granted_block = smallest_period;
  } else if (period != WishedAlsaPeriod(route, rate, smallest_period)) {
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

}  // namespace chime
