// What a stream is asked for and what its grant means: the destination its
// PCM leads to and that destination's traits, the period and buffer wished for a
// sound, and the shape its end is measured in. Free of any audio library.
#ifndef CHIME_SOUND_ALSA_ALSA_STREAM_SHAPE_H_
#define CHIME_SOUND_ALSA_ALSA_STREAM_SHAPE_H_

#include <string_view>

#include "sound/frames.h"

namespace chime::alsa {

// Where ALSA's default PCM leads, as far as the end of a sound cares.
enum class Destination {
  kUnknown,         // a card, or a plugin not named below: inferred from steps
  kJackPlugin,      // ALSA's JACK plugin
  kPulsePlugin,     // ALSA's PulseAudio plugin (PulseAudio or pipewire-pulse)
  kPipeWirePlugin,  // PipeWire's ALSA plugin
};

// What a destination's plugin and server do that the end of a sound depends on.
struct DestinationTraits {
  Destination destination = Destination::kUnknown;
  // The destination's name in traces.
  std::string_view name;
  // The I/O plugin's own name, as alsa-lib prints it in a PCM's
  // description (snd_pcm_dump); empty for the unknown destination.
  std::string_view plugin;
  // The PCM's least period is one cycle of the server (the JACK plugin's):
  // it is asked for as the period, and it is the block the server takes.
  bool least_period_is_cycle = false;
  // The server plays a client's last cycle once more when the client stops
  // right after handing it over (JACK's ports keep that buffer).
  bool replays_last_cycle = false;
  // The plugin's drain waits on the server, without polling, until it has
  // played every frame, a last piece of a block included (the pulse
  // plugin's pa_stream_drain): no block need be filled before it, and
  // nothing waited for.
  bool drain_waits_on_server = false;
};

const DestinationTraits& TraitsOf(Destination destination);

// The destination an opened PCM's description names: the I/O plugin at the end
// of its chain of slaves.
Destination DestinationFromDescription(std::string_view description);

// The destination of a trace's name; the unknown one for any other name.
Destination DestinationNamed(std::string_view name);

// What the stream granted, and what follows from it.
struct StreamShape {
  Destination destination = Destination::kUnknown;
  Frames period = 0;
  Frames buffer = 0;
  unsigned rate = 0;
  // A stream that rounds the period to its own steps (the JACK plugin, to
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

// The period and buffer asked of a stream to destination for a sound at rate.
// smallest_period is the least the stream offers (0 when unknown).
Frames WishedPeriod(Destination destination, unsigned rate,
                    Frames smallest_period);
Frames WishedBuffer(Destination destination, unsigned rate);

// The shape of a stream to destination that granted period and buffer, whose
// smallest period is smallest_period (0 when unknown).
StreamShape ShapeOf(Destination destination, unsigned rate, Frames period,
                    Frames buffer, Frames smallest_period);

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_STREAM_SHAPE_H_
