#include "sound/pulse/pulse_format_linux.h"

#include <array>
#include <cstdint>

#include "sound/sample_conversion.h"

namespace chime::pulse {
namespace {

// The speaker of each bit of the channel mask, lowest first.
constexpr std::array<pa_channel_position_t, 18> kMaskPositions = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// The format a sound's samples are carried in (sample_conversion.h). 8-bit
// and companded ones go as 16-bit samples, which loses nothing:
// pipewire-pulse pads the last block of a drained stream with zero bytes,
// which in those encodings are full scale, a loud click after the sound.
// The protocol has no 64-bit float.
pa_sample_format_t ProtocolFormat(SampleEncoding sound) {
  switch (CarriedEncoding(sound)) {
    case SampleEncoding::kSigned24Packed: return PA_SAMPLE_S24LE;
    case SampleEncoding::kSigned32: return PA_SAMPLE_S32LE;
    case SampleEncoding::kFloat32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_S16LE;
  }
}

}  // namespace

std::optional<pa_sample_spec> StreamFormat(const WavSound& sound) {
  if (sound.channels == 0 || sound.channels > PA_CHANNELS_MAX ||
      sound.rate == 0 || sound.rate > PA_RATE_MAX) {
    return std::nullopt;
  }
  pa_sample_spec stream_format{};
  stream_format.format = ProtocolFormat(sound.encoding);
  stream_format.rate = sound.rate;
  stream_format.channels = static_cast<std::uint8_t>(sound.channels);
  return stream_format;
}

std::optional<pa_channel_map> ChannelMap(const WavSound& sound) {
  if (sound.channel_mask == 0 || sound.channels > PA_CHANNELS_MAX) {
    return std::nullopt;
  }
  pa_channel_map map{};
  unsigned count = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if ((sound.channel_mask & (std::uint32_t{1} << bit)) == 0) continue;
    if (bit >= kMaskPositions.size() || count == sound.channels) {
      return std::nullopt;
    }
    map.map[count++] = kMaskPositions[bit];
  }
  if (count != sound.channels) return std::nullopt;
  map.channels = static_cast<std::uint8_t>(count);
  return map;
}

}  // namespace chime::pulse
