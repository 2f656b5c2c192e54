// Machines where nothing can play: no libasound at all, or a default device
// that names no card or plugin. The program still ends at once, quietly.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace chime::testing_support {
namespace {

// The longest sound asked for here lasts 0.2 s, so the one-second bound leaves room for start-up
// but not for a long wait on a device.
void ExpectPromptQuietSuccess(const RunResult& run) {
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, 1.0);
}

TEST(NoDeviceTest, WithoutLibasound) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the library needs root";
  CaptureHome home;
  // 8820 zero bytes make 4410 frames of 16-bit mono, 100 ms of silence at 44100 Hz.
  WriteFileBytes(home.dir() / "BEEP.WAV",
                 MakeWav(1, 1, 44100, 16, std::vector<std::uint8_t>(8820)));
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  options.prefix = {CHIME_SOURCE_DIR "/scripts/testing/without-libasound.sh"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"play", "tone", "440,200"},
        std::vector<std::string>{"play", "wav", "beep.wav"}}) {
    ExpectPromptQuietSuccess(RunProgram(args, options));
  }
  // Both runs share this home, so a capture left by either one fails the check.
  EXPECT_FALSE(std::filesystem::exists(home.capture_path()));
}

TEST(NoDeviceTest, DefaultNamesNothingUsable) {
  // The "!" replaces any earlier definition of the default instead of merging with it. The last
  // text fails while ALSA parses it, the others when the default is opened.
  for (const char* asoundrc : {
           "pcm.!default { type hw card 99 }\n",
           "pcm.!default { type no_such_plugin }\n",
           "pcm.!default \"nonexistent_pcm\"\n",
           "this is { not a valid configuration\n",
       }) {
    SCOPED_TRACE(asoundrc);
    CaptureHome home;
    home.WriteAsoundrc(asoundrc);
    RunOptions options;
    options.env = home.Env();
    ExpectPromptQuietSuccess(RunProgram({"play", "tone", "440,200"}, options));
  }
}

}  // namespace
}  // namespace chime::testing_support
