// A sound's format in the pulse protocol's terms: its sample format and
// channel map. Only libpulse's declarations are used, never its code.
#ifndef CHIME_SOUND_PULSE_PULSE_FORMAT_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_FORMAT_LINUX_H_

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <optional>

#include "sound/wav_chunks.h"

namespace chime::pulse {

// In the encoding the sound is carried in (8-bit, A-law and mu-law as
// 16-bit, 64-bit float as 32-bit float); nothing for a rate or channel
// count beyond the protocol's limits.
std::optional<pa_sample_spec> StreamFormat(const WavSound& sound);

// The channel mask of the extensible format, one position per channel in
// the mask's order; nothing when the mask is 0, names a position the
// protocol lacks, or does not name exactly one position per channel.
std::optional<pa_channel_map> ChannelMap(const WavSound& sound);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_FORMAT_LINUX_H_
