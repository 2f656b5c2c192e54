/*
 * Turns a WAV sound's encoding, rate, channel count and speaker mask into the sample spec and
 * channel map that libpulse takes. The two conversions do not depend on each other, and each gives
 * nullopt for what it cannot express, so no half-filled struct gets out.
 */
#include "sound/pulse_format_linux.h"

#include <array>
#include <cstdint>

namespace chime {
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

std::optional<pa_sample_format_t> PulseFormat(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUnsigned8: return PA_SAMPLE_U8;
    case SampleEncoding::kSigned16: return PA_SAMPLE_S16LE;
    case SampleEncoding::kSigned24Packed: return PA_SAMPLE_S24LE;
    case SampleEncoding::kSigned32: return PA_SAMPLE_S32LE;
    case SampleEncoding::kFloat32: return PA_SAMPLE_FLOAT32LE;
    case SampleEncoding::kALaw: return PA_SAMPLE_ALAW;
    case SampleEncoding::kMuLaw: return PA_SAMPLE_ULAW;
    // libpulse has no 64-bit float format.
    case SampleEncoding::kFloat64: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pa_sample_spec> PulseSampleSpec(const WavSound& sound) {
  const std::optional<pa_sample_format_t> format = PulseFormat(sound.encoding);
  // The checks come before the cast to 8 bits: 258 channels would otherwise become 2.
  if (!format || sound.channels == 0 || sound.channels > PA_CHANNELS_MAX ||
      sound.rate == 0 || sound.rate > PA_RATE_MAX) {
    return std::nullopt;
  }
  pa_sample_spec spec{};
  spec.format = *format;
  spec.rate = sound.rate;
  spec.channels = static_cast<std::uint8_t>(sound.channels);
  return spec;
}

std::optional<pa_channel_map> PulseChannelMap(const WavSound& sound) {
  if (sound.channel_mask == 0 || sound.channels > PA_CHANNELS_MAX) {
    return std::nullopt;
  }
  pa_channel_map map{};
  unsigned count = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if ((sound.channel_mask & (std::uint32_t{1} << bit)) == 0) continue;
    // Bits past the table's 18 have no speaker here, and the count check keeps writes within
    // map.map as well as within the sound's channels.
    if (bit >= kMaskPositions.size() || count == sound.channels) {
      return std::nullopt;
    }
    map.map[count++] = kMaskPositions[bit];
  }
  // Six channels with mask 0x3F give front left, front right, front center, LFE, rear left and
  // rear right; two channels with mask 0x4 name one speaker only and give nullopt.
  if (count != sound.channels) return std::nullopt;
  map.channels = static_cast<std::uint8_t>(count);
  return map;
}

}  // namespace chime
