// The playback service against the real libasound, with the default device
// routed into the file plugin so that every byte it plays is captured.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/delay.h"
#include "sound/sound.h"
#include "support/harness.h"
#include "support/wav_bytes.h"

namespace chime::alsa {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testing_support::CaptureHome;
using testing_support::MakeWav;
using testing_support::Noise;

constexpr std::size_t kDataSizeOffset = 40;

class SoundServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      setenv(name, home_.dir().c_str(), 1);
    }
  }

  void TearDown() override {
    CloseSoundService();
    const char* names[] = {"HOME", "XDG_CONFIG_HOME"};
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
  }

  // Plays the sound as the program does: start it, poll every 10 ms until
  // it has stopped, release it. False when it did not stop within limit.
  static bool PlayToEnd(SoundId id, Clock::duration limit = 10s) {
    if (!PlaySoundOnce(id)) return false;
    const auto give_up = Clock::now() + limit;
    bool stopped = false;
    while (!stopped && Clock::now() < give_up) {
      DelayMs(10);
      stopped = GetSoundStatus(id) == SoundStopped;
    }
    ReleaseSound(id);
    return stopped;
  }

  // The device must receive exactly the sample data, nothing lost, then
  // only silence: the padding that lets a sound server play the last frame.
  void ExpectCaptured(const Bytes& data, std::uint8_t silence = 0) {
    EXPECT_TRUE(testing_support::IsDataThenSilence(home_.Captured(), data,
                                                   silence));
  }

  CaptureHome home_;
  std::vector<std::optional<std::string>> saved_;
};

struct FormatCase {
  std::string name;
  std::uint16_t tag;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class SoundFormatTest : public SoundServiceTest,
                        public testing::WithParamInterface<FormatCase> {};

TEST_P(SoundFormatTest, PlaysEverySampleByte) {
  const FormatCase& c = GetParam();
  const std::size_t frame = c.channels * c.bits / 8u;
  // Not a whole number of periods: the partial last one must play too.
  const Bytes data = Noise(frame * 1237, c.rate);
  ASSERT_TRUE(OpenSoundService());
  const SoundId id =
      SoundFromImage(kNewSoundId, MakeWav(c.tag, c.channels, c.rate, c.bits, data));
  ASSERT_NE(id, 0);
  ASSERT_TRUE(PlayToEnd(id));
  // Unsigned 8 bits, A-law and mu-law are silent at other values than 0.
  const std::uint8_t silence = c.tag == 6   ? 0x55
                               : c.tag == 7 ? 0x7F
                               : c.bits == 8 ? 0x80
                                             : 0x00;
  ExpectCaptured(data, silence);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SoundFormatTest,
    testing::Values(FormatCase{"U8Mono", 1, 1, 8000, 8},
                    FormatCase{"S16Stereo", 1, 2, 44100, 16},
                    FormatCase{"S24Mono", 1, 1, 48000, 24},
                    FormatCase{"S32Stereo", 1, 2, 48000, 32},
                    FormatCase{"Float32Stereo", 3, 2, 44100, 32},
                    FormatCase{"Float64Mono", 3, 1, 22050, 64},
                    FormatCase{"ALaw", 6, 1, 8000, 8},
                    FormatCase{"MuLaw", 7, 1, 8000, 8}),
    [](const auto& info) { return info.param.name; });

// The tone synthesizer may record a data length two bytes beyond its block;
// only the whole frames inside the block are played, and they are copied
// when the sound is made.
TEST_F(SoundServiceTest, ImageDataLengthBeyondTheSpanIsClamped) {
  const Bytes data = Noise(882, 7);
  Bytes image = MakeWav(1, 1, 44100, 16, data);
  image[kDataSizeOffset] += 2;
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromImage(kNewSoundId, image);
  ASSERT_NE(id, 0);
  std::fill(image.begin() + 44, image.end(), 0x55);
  ASSERT_TRUE(PlayToEnd(id));
  ExpectCaptured(data);
}

TEST_F(SoundServiceTest, PlaysAWavFile) {
  const Bytes data = Noise(4 * 5000 + 4, 3);
  const auto path = home_.dir() / "sound.wav";
  testing_support::WriteFileBytes(path, MakeWav(1, 2, 44100, 16, data));
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromFile(kNewSoundId, path.string());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(PlayToEnd(id));
  ExpectCaptured(data);
}

// A long file is made into a sound from its first bytes and read on while
// it plays: every byte must still arrive, in order.
TEST_F(SoundServiceTest, PlaysALongFileReadWhilePlaying) {
  const Bytes data = Noise(4 * 2'000'001, 5);
  const auto path = home_.dir() / "long.wav";
  testing_support::WriteFileBytes(path, MakeWav(1, 2, 44100, 16, data));
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromFile(kNewSoundId, path.string());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(PlayToEnd(id, 60s));
  ExpectCaptured(data);
}

// Truncated after its sound was made, a file plays the whole frames that
// are left and ends; nothing beyond them is ever played.
TEST_F(SoundServiceTest, AFileCutShortWhileBeingReadPlaysWhatWasRead) {
  const Bytes data = Noise(4 * 20'000'001, 6);
  const auto path = home_.dir() / "cut.wav";
  testing_support::WriteFileBytes(path, MakeWav(1, 2, 44100, 16, data));
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromFile(kNewSoundId, path.string());
  ASSERT_NE(id, 0);
  constexpr std::size_t kLeft = 44 + 3'000'002;  // half a frame at the end
  std::filesystem::resize_file(path, kLeft);
  ASSERT_TRUE(PlayToEnd(id, 60s));
  // The reader may have got ahead of the cut: whatever it read plays, in
  // whole frames, and nothing else but the padding's silence.
  const Bytes captured = home_.Captured();
  EXPECT_EQ(captured.size() % 4, 0u);
  const auto compared =
      static_cast<std::ptrdiff_t>(std::min(captured.size(), data.size()));
  const auto played = static_cast<std::size_t>(
      std::mismatch(captured.begin(), captured.begin() + compared, data.begin())
          .first -
      captured.begin());
  EXPECT_GE(played, 3'000'000u);
  EXPECT_TRUE(testing_support::IsDataThenSilence(
      captured, Bytes(data.begin(), data.begin() + static_cast<long>(played))));
}

TEST_F(SoundServiceTest, RefusesWhatIsNoPlayableWav) {
  const auto text = home_.dir() / "text.wav";
  testing_support::WriteFileBytes(text, Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(OpenSoundService());
  EXPECT_EQ(SoundFromFile(kNewSoundId, (home_.dir() / "missing.wav").string()), 0);
  EXPECT_EQ(SoundFromFile(kNewSoundId, text.string()), 0);
  EXPECT_EQ(SoundFromFile(kNewSoundId, home_.dir().string()), 0);
  EXPECT_EQ(SoundFromFile(kNewSoundId, ""), 0);
  EXPECT_EQ(SoundFromImage(kNewSoundId, {}), 0);
  EXPECT_EQ(SoundFromImage(kNewSoundId, MakeWav(2, 1, 8000, 4, Noise(100, 1))), 0);
}

TEST_F(SoundServiceTest, IdentifiersAndStatus) {
  const Bytes image = MakeWav(1, 1, 8000, 16, Noise(200, 1));
  ASSERT_TRUE(OpenSoundService());
  EXPECT_FALSE(SoundExists(0));
  EXPECT_EQ(GetSoundStatus(0), NoSuchSound);
  EXPECT_EQ(GetSoundStatus(12345), NoSuchSound);
  EXPECT_FALSE(PlaySoundOnce(0));
  ReleaseSound(12345);

  const SoundId first = SoundFromImage(kNewSoundId, image);
  const SoundId second = SoundFromImage(kNewSoundId, image);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(SoundExists(first));
  EXPECT_EQ(GetSoundStatus(first), SoundStopped);

  EXPECT_EQ(SoundFromImage(0, image), 0);
  EXPECT_EQ(SoundFromImage(-2, image), 0);
  EXPECT_EQ(SoundFromFile(-7, "x.wav"), 0);
  EXPECT_EQ(SoundFromImage(77, image), 77);
  EXPECT_TRUE(SoundExists(77));

  ReleaseSound(first);
  EXPECT_FALSE(SoundExists(first));
  EXPECT_EQ(GetSoundStatus(first), NoSuchSound);
  EXPECT_FALSE(PlaySoundOnce(first));
  EXPECT_TRUE(SoundExists(second));
  // A new identifier never repeats one that is still in use.
  for (int i = 0; i < 5; ++i) {
    const SoundId id = SoundFromImage(kNewSoundId, image);
    EXPECT_NE(id, second);
    EXPECT_NE(id, 77);
  }
}

TEST_F(SoundServiceTest, ARequestedIdentifierReplacesItsSound) {
  const Bytes old_data = Noise(400, 1);
  const Bytes new_data = Noise(600, 2);
  ASSERT_TRUE(OpenSoundService());
  ASSERT_EQ(SoundFromImage(5, MakeWav(1, 1, 8000, 16, old_data)), 5);
  ASSERT_EQ(SoundFromImage(5, MakeWav(1, 1, 8000, 16, new_data)), 5);
  ASSERT_TRUE(PlayToEnd(5));
  ExpectCaptured(new_data);
}

TEST_F(SoundServiceTest, PlayingAgainStartsAtTheFirstByte) {
  const Bytes data = Noise(3000, 4);
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromImage(kNewSoundId, MakeWav(1, 1, 8000, 8, data));
  ASSERT_TRUE(PlaySoundOnce(id));
  ASSERT_TRUE(PlaySoundOnce(id));
  ASSERT_TRUE(PlayToEnd(id));
  // Every play opens the capture file afresh: it holds the last one whole.
  ExpectCaptured(data, 0x80);
}

TEST_F(SoundServiceTest, DefaultRefusingTheFormatFallsBackToConversion) {
  // A default device that takes only 16-bit integers: the float sound goes
  // through the plug layer, which converts it.
  home_.WriteAsoundrc(
      "pcm.!default {\n  type linear\n  slave {\n    pcm {\n      type file\n"
      "      slave.pcm null\n      file \"" + home_.capture_path().string() +
      "\"\n      format raw\n    }\n    format S16_LE\n  }\n}\n");
  std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.25f, 1.0f, -1.0f};
  Bytes data(samples.size() * sizeof(float));
  std::memcpy(data.data(), samples.data(), data.size());
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromImage(kNewSoundId, MakeWav(3, 1, 44100, 32, data));
  ASSERT_NE(id, 0);
  ASSERT_TRUE(PlayToEnd(id));
  const Bytes captured = home_.Captured();
  ASSERT_GE(captured.size(), samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::int16_t>(captured[2 * i] | captured[2 * i + 1] << 8);
    EXPECT_NEAR(value, samples[i] * 32767, 2) << i;
  }
}

TEST_F(SoundServiceTest, NoUsableDeviceGivesNoSoundAtOnce) {
  home_.WriteAsoundrc("pcm.!default { type hw card 99 }\n");
  OpenSoundService();
  const auto start = Clock::now();
  const SoundId id = SoundFromImage(kNewSoundId, MakeWav(1, 1, 8000, 16, Noise(200, 1)));
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(SoundExists(id));
  EXPECT_EQ(GetSoundStatus(id), NoSuchSound);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(SoundServiceTest, NothingIsMadeBeforeTheServiceOpens) {
  CloseSoundService();
  EXPECT_EQ(SoundFromImage(kNewSoundId, MakeWav(1, 1, 8000, 16, Noise(200, 1))), 0);
  EXPECT_TRUE(SoundServiceQuiescent());
  EXPECT_TRUE(OpenSoundService());
  CloseSoundService();
  EXPECT_EQ(SoundFromImage(kNewSoundId, MakeWav(1, 1, 8000, 16, Noise(200, 1))), 0);
}

TEST_F(SoundServiceTest, CloseReleasesEverySoundAndUnloadsTheLibrary) {
  ASSERT_TRUE(OpenSoundService());
  const SoundId id = SoundFromImage(kNewSoundId, MakeWav(1, 1, 8000, 16, Noise(200, 1)));
  ASSERT_NE(id, 0);
  PlaySoundOnce(id);
  CloseSoundService();
  EXPECT_FALSE(SoundExists(id));
  EXPECT_TRUE(SoundServiceQuiescent());
  EXPECT_EQ(dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace chime::alsa
