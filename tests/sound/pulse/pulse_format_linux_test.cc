// A sound's format in the pulse protocol's terms: every encoding chime
// plays but 64-bit float natively, and the extensible format's channel mask
// as positions, or nothing where the mask does not name the channels.
#include "sound/pulse/pulse_format_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace chime::pulse {
namespace {

// Fields not set here keep WavSound's own defaults. The mask defaults to 0, the value the "no
// mask" row passes, so the format tests can leave it out. The rate is fixed at 44100, which the
// encoding test expects back; a test that needs another rate overwrites it afterwards.
WavSound SoundOf(SampleEncoding encoding, std::uint32_t channels,
                 std::uint32_t mask = 0) {
  WavSound sound;
  sound.encoding = encoding;
  sound.channels = channels;
  sound.rate = 44100;
  sound.channel_mask = mask;
  return sound;
}

// 8-bit and companded sounds go as 16-bit samples, 64-bit float as 32-bit
// float: the stream carries what sample_conversion.h converts them to.
TEST(PulseStreamFormatTest, EachEncodingIsCarriedInAFormatOfTheProtocol) {
  const struct {
    SampleEncoding encoding;
    pa_sample_format_t format;
  } cases[] = {
      {SampleEncoding::kUnsigned8, PA_SAMPLE_S16LE},
      {SampleEncoding::kSigned16, PA_SAMPLE_S16LE},
      {SampleEncoding::kSigned24Packed, PA_SAMPLE_S24LE},
      {SampleEncoding::kSigned32, PA_SAMPLE_S32LE},
      {SampleEncoding::kFloat32, PA_SAMPLE_FLOAT32LE},
      {SampleEncoding::kALaw, PA_SAMPLE_S16LE},
      {SampleEncoding::kMuLaw, PA_SAMPLE_S16LE},
      {SampleEncoding::kFloat64, PA_SAMPLE_FLOAT32LE},
  };
  for (const auto& c : cases) {
    // A failure is labelled with the encoding's numeric value, since the rows carry no name.
    SCOPED_TRACE(static_cast<int>(c.encoding));
    const std::optional<pa_sample_spec> stream_format =
        StreamFormat(SoundOf(c.encoding, 2));
    // Must stay an ASSERT: it leaves the test before the lines below dereference an empty
    // optional.
    ASSERT_TRUE(stream_format.has_value());
    EXPECT_EQ(stream_format->format, c.format);
    EXPECT_EQ(stream_format->channels, 2);
    EXPECT_EQ(stream_format->rate, 44100u);
  }
}

// Checks both sides of the channel limit: 0 and PA_CHANNELS_MAX + 1 give no format, while
// PA_CHANNELS_MAX itself still does.
TEST(PulseStreamFormatTest, ChannelCountsAndRatesBeyondTheProtocolHaveNone) {
  EXPECT_FALSE(StreamFormat(SoundOf(SampleEncoding::kSigned16, 0)));
  EXPECT_TRUE(
      StreamFormat(SoundOf(SampleEncoding::kSigned16, PA_CHANNELS_MAX)));
  EXPECT_FALSE(
      StreamFormat(SoundOf(SampleEncoding::kSigned16, PA_CHANNELS_MAX + 1)));
  // One channel of 16-bit samples is within the limits, so only the rate, one above PA_RATE_MAX,
  // can be the reason for the refusal.
  WavSound fast = SoundOf(SampleEncoding::kSigned16, 1);
  fast.rate = PA_RATE_MAX + 1;
  EXPECT_FALSE(StreamFormat(fast));
}

// Set bits are taken from the lowest up, and each takes the next channel. Mask 0x60F has bits 0 to
// 3, 9 and 10 set, so channels 0 to 3 are the front pair, centre and LFE, and bit 9 lands on
// channel 4 as side left: gaps in the mask leave no gap in the map. Six bits match the six
// channels; a differing count gives no map.
TEST(PulseChannelMapTest, MaskBitsBecomePositionsInOrder) {
  const struct {
    const char* name;
    std::uint32_t channels;
    std::uint32_t mask;
    std::vector<pa_channel_position_t> positions;  // empty: no map
  } cases[] = {
      {"no mask", 2, 0, {}},
      {"stereo", 2, 0x3,
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT}},
      {"centre alone", 1, 0x4, {PA_CHANNEL_POSITION_FRONT_CENTER}},
      {"5.1 with side speakers", 6, 0x60F,
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
        PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT}},
      {"top rear right is the last bit", 1, 1u << 17,
       {PA_CHANNEL_POSITION_TOP_REAR_RIGHT}},
      {"a bit beyond the named speakers", 1, 1u << 18, {}},
      {"fewer bits than channels", 3, 0x3, {}},
      {"more bits than channels", 1, 0x3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<pa_channel_map> map =
        ChannelMap(SoundOf(SampleEncoding::kSigned16, c.channels, c.mask));
    ASSERT_EQ(map.has_value(), !c.positions.empty());
    // Past the ASSERT, an empty map means the row expected none, so there are no positions to
    // compare.
    if (!map) continue;
    // The counts must agree before the loop, which would otherwise compare entries the map does
    // not use.
    ASSERT_EQ(map->channels, c.positions.size());
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      EXPECT_EQ(map->map[i], c.positions[i]) << "channel " << i;
    }
  }
}

}  // namespace
}  // namespace chime::pulse
