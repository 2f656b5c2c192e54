// The silence the devices write after a sound is the one libasound itself
// fills with for the same format.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "sound/wav_chunks.h"

namespace chime::alsa {
namespace {

TEST(SilenceByteTest, IsWhatLibasoundFillsWithForEachEncoding) {
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "no libasound";
  const auto silence = reinterpret_cast<decltype(&snd_pcm_format_silence_64)>(
      dlsym(library, "snd_pcm_format_silence_64"));
  ASSERT_NE(silence, nullptr);
  const std::pair<SampleEncoding, snd_pcm_format_t> cases[] = {
      {SampleEncoding::kUnsigned8, SND_PCM_FORMAT_U8},
      {SampleEncoding::kSigned16, SND_PCM_FORMAT_S16_LE},
      {SampleEncoding::kSigned24Packed, SND_PCM_FORMAT_S24_3LE},
      {SampleEncoding::kSigned32, SND_PCM_FORMAT_S32_LE},
      {SampleEncoding::kFloat32, SND_PCM_FORMAT_FLOAT_LE},
      {SampleEncoding::kFloat64, SND_PCM_FORMAT_FLOAT64_LE},
      {SampleEncoding::kALaw, SND_PCM_FORMAT_A_LAW},
      {SampleEncoding::kMuLaw, SND_PCM_FORMAT_MU_LAW},
  };
  for (const auto& [encoding, format] : cases) {
    const std::uint64_t expected = silence(format);
    std::uint64_t ours = 0;
    for (int i = 0; i < 8; ++i) ours = (ours << 8) | SilenceByte(encoding);
    EXPECT_EQ(ours, expected) << "ALSA format " << static_cast<int>(format);
  }
  dlclose(library);
}

}  // namespace
}  // namespace chime::alsa
