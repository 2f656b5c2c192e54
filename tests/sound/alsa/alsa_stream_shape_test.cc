// What a stream is asked for and what its grant means, by route.
#include "sound/alsa/alsa_stream_shape.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace chime::alsa {
namespace {

struct ShapeCase {
  const char* name;
  unsigned rate;
  Frames period;
  Frames smallest_period;
  Frames granted_block;
  Frames resampler_frames;
  Frames short_period;
};

TEST(AlsaStreamShapeTest, TakesARoundedPeriodForTheBlockItIsMadeOf) {
  const ShapeCase cases[] = {
      // JACK at 256 frames rounds 441 to two of its periods.
      {"jack", 44100, 512, 256, 256, 44, 512},
      // PipeWire's and the pulse plugin grant the period asked for.
      {"granted", 44100, 441, 16, 0, 44, 441},
      // A period that is no multiple of the least one is the block itself.
      {"odd rounding", 44100, 500, 300, 500, 44, 500},
      // The pulse plugin's least 64 frames at 10 Hz are no server block,
      // and the short period is the largest block at that rate.
      {"10 Hz", 10, 64, 64, 0, 32, 1},
      {"96 kHz", 96000, 1024, 512, 512, 96, 1024},
  };
  for (const ShapeCase& c : cases) {
    const StreamShape shape = ShapeOf(
        Destination::kUnknown, c.rate, c.period, 4 * c.period, c.smallest_period);
    EXPECT_EQ(shape.granted_block, c.granted_block) << c.name;
    EXPECT_EQ(shape.resampler_frames, c.resampler_frames) << c.name;
    EXPECT_EQ(shape.short_period, c.short_period) << c.name;
    EXPECT_EQ(shape.silence_frames, std::max(c.period, c.resampler_frames))
        << c.name;
  }
}

// The first lines of snd_pcm_dump on this machine's routes.
TEST(AlsaRouteTest, IsTheIoPluginAtTheEndOfTheChain) {
  const struct {
    const char* description;
    Destination destination;
  } cases[] = {
      {"File PCM (file=/tmp/x/capture.raw)\nSlave: Plug PCM: ALSA <-> JACK "
       "PCM I/O Plugin\n",
       Destination::kJackPlugin},
      {"ALSA <-> PulseAudio PCM I/O Plugin\nIts setup is:\n",
       Destination::kPulsePlugin},
      {"ALSA <-> PipeWire PCM I/O Plugin\nIts setup is:\n",
       Destination::kPipeWirePlugin},
      {"Hardware PCM card 0 'HDA Intel PCH' device 0 subdevice 0\n",
       Destination::kUnknown},
      {"Null PCM\n", Destination::kUnknown},
      {"", Destination::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DestinationFromDescription(c.description), c.destination)
        << c.description;
  }
}

// The recorder of traces writes the names the end's tests read back.
TEST(AlsaRouteTest, TracesNameEachRouteOnce) {
  for (const Destination destination :
       {Destination::kUnknown, Destination::kJackPlugin, Destination::kPulsePlugin,
        Destination::kPipeWirePlugin}) {
    EXPECT_EQ(TraitsOf(destination).destination, destination);
    EXPECT_EQ(DestinationNamed(TraitsOf(destination).name), destination)
        << TraitsOf(destination).name;
  }
  EXPECT_EQ(DestinationNamed("alsa"), Destination::kUnknown);
}

TEST(AlsaRouteTest, JackAsksForOneCycleAPeriod) {
  EXPECT_EQ(WishedPeriod(Destination::kJackPlugin, 44100, 256), 256u);
  // Without the least period known, and on every other route: 10 ms.
  EXPECT_EQ(WishedPeriod(Destination::kJackPlugin, 44100, 0), 441u);
  EXPECT_EQ(WishedPeriod(Destination::kUnknown, 44100, 256), 441u);
  EXPECT_EQ(WishedPeriod(Destination::kPulsePlugin, 44100, 64), 441u);
  EXPECT_EQ(
      ShapeOf(Destination::kJackPlugin, 44100, 256, 4608, 256).granted_block,
      256u);
  // An unknown stream that rounds the 441 frames asked for to 256 takes
  // blocks of 256 too.
  EXPECT_EQ(
      ShapeOf(Destination::kUnknown, 44100, 256, 4608, 256).granted_block,
      256u);
}

}  // namespace
}  // namespace chime::alsa
