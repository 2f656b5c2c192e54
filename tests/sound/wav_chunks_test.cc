#include "sound/wav_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/wav_bytes.h"

namespace chime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::AppendLe;

void Append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A chunk whose header may claim another length than its body has; the
// pad byte follows an odd body unless told otherwise.
Bytes Chunk(std::string_view id, const Bytes& body,
            std::optional<std::uint32_t> claimed = std::nullopt,
            bool pad = true) {
  Bytes chunk = Text(id);
  AppendLe(chunk, claimed.value_or(body.size()), 4);
  Append(chunk, body);
  if (pad && body.size() % 2 == 1) chunk.push_back(0);
  return chunk;
}

Bytes FmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
              std::uint16_t block_align, std::uint16_t bits) {
  Bytes body;
  AppendLe(body, tag, 2);
  AppendLe(body, channels, 2);
  AppendLe(body, rate, 4);
  AppendLe(body, rate * block_align, 4);
  AppendLe(body, block_align, 2);
  AppendLe(body, bits, 2);
  return body;
}

Bytes Fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
          std::uint16_t bits) {
  return Chunk("fmt ", FmtBody(tag, channels, rate, channels * bits / 8, bits));
}

constexpr std::uint8_t kGuidSuffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10,
                                          0x00, 0x80, 0x00, 0x00, 0xAA,
                                          0x00, 0x38, 0x9B, 0x71};

Bytes ExtensibleFmt(std::uint16_t sub_tag, std::uint16_t channels,
                    std::uint16_t bits, std::uint16_t extension_size = 22,
                    std::uint8_t last_guid_byte = 0x71) {
  Bytes body = FmtBody(0xFFFE, channels, 48000, channels * bits / 8, bits);
  AppendLe(body, extension_size, 2);
  AppendLe(body, bits, 2);  // valid bits
  AppendLe(body, channels == 2 ? 3 : 4, 4);  // channel mask
  AppendLe(body, sub_tag, 2);
  body.insert(body.end(), kGuidSuffix, kGuidSuffix + 14);
  body.back() = last_guid_byte;
  return Chunk("fmt ", body);
}

Bytes Riff(std::initializer_list<Bytes> chunks) {
  Bytes body = Text("WAVE");
  for (const Bytes& chunk : chunks) Append(body, chunk);
  Bytes image = Text("RIFF");
  AppendLe(image, body.size(), 4);
  Append(image, body);
  return image;
}

Bytes Samples(std::size_t count, std::uint8_t first = 1) {
  Bytes samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = first + i;
  return samples;
}

// The sound's frames as bytes, or nothing when no sound was found.
std::optional<Bytes> FramesOf(const Bytes& image) {
  const auto sound = FindWavSound(image);
  if (!sound) return std::nullopt;
  return Bytes(sound->frame_bytes.begin(), sound->frame_bytes.end());
}

Bytes WithoutLast(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

struct FormatCase {
  std::string_view name;
  Bytes fmt_chunk;
  std::optional<SampleEncoding> encoding;
  std::size_t bytes_per_frame;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, MapsTagAndWidthToEncoding) {
  const FormatCase& c = GetParam();
  const Bytes image = Riff({c.fmt_chunk, Chunk("data", Samples(48))});
  const auto sound = FindWavSound(image);
  if (!c.encoding) {
    EXPECT_FALSE(sound);
    return;
  }
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->encoding, *c.encoding);
  EXPECT_EQ(sound->bytes_per_frame, c.bytes_per_frame);
  EXPECT_EQ(sound->frame_bytes.size(), 48 - 48 % c.bytes_per_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    testing::Values(
        FormatCase{"Pcm8", Fmt(1, 1, 8000, 8), SampleEncoding::kUnsigned8, 1},
        FormatCase{"Pcm16Stereo", Fmt(1, 2, 44100, 16),
                   SampleEncoding::kSigned16, 4},
        FormatCase{"Pcm24", Fmt(1, 1, 48000, 24),
                   SampleEncoding::kSigned24Packed, 3},
        FormatCase{"Pcm32", Fmt(1, 1, 48000, 32), SampleEncoding::kSigned32,
                   4},
        FormatCase{"Float32", Fmt(3, 2, 48000, 32), SampleEncoding::kFloat32,
                   8},
        FormatCase{"Float64", Fmt(3, 1, 48000, 64), SampleEncoding::kFloat64,
                   8},
        FormatCase{"ALaw", Fmt(6, 1, 8000, 8), SampleEncoding::kALaw, 1},
        FormatCase{"MuLaw", Fmt(7, 2, 8000, 8), SampleEncoding::kMuLaw, 2},
        FormatCase{"ExtensiblePcm24", ExtensibleFmt(1, 2, 24),
                   SampleEncoding::kSigned24Packed, 6},
        FormatCase{"ExtensibleFloat", ExtensibleFmt(3, 1, 32),
                   SampleEncoding::kFloat32, 4},
        FormatCase{"Pcm12Bits", Fmt(1, 1, 8000, 12), std::nullopt, 0},
        FormatCase{"Float16", Fmt(3, 1, 8000, 16), std::nullopt, 0},
        FormatCase{"ALaw16", Fmt(6, 1, 8000, 16), std::nullopt, 0},
        FormatCase{"AdpcmTag", Fmt(2, 1, 8000, 8), std::nullopt, 0},
        FormatCase{"ExtensibleALaw", ExtensibleFmt(6, 1, 8), std::nullopt, 0},
        FormatCase{"ExtensibleShortExtension", ExtensibleFmt(1, 1, 16, 20),
                   std::nullopt, 0},
        FormatCase{"ExtensibleForeignGuid", ExtensibleFmt(1, 1, 16, 22, 0x72),
                   std::nullopt, 0},
        FormatCase{"ExtensibleBodyTooShort",
                   Chunk("fmt ", FmtBody(0xFFFE, 1, 8000, 2, 16)),
                   std::nullopt, 0},
        FormatCase{"ZeroChannels",
                   Chunk("fmt ", FmtBody(1, 0, 8000, 0, 16)), std::nullopt, 0},
        FormatCase{"ZeroRate", Chunk("fmt ", FmtBody(1, 1, 0, 2, 16)),
                   std::nullopt, 0},
        FormatCase{"ZeroBlockAlign", Chunk("fmt ", FmtBody(1, 1, 8000, 0, 16)),
                   std::nullopt, 0},
        FormatCase{"BlockAlignTooLarge",
                   Chunk("fmt ", FmtBody(1, 2, 8000, 6, 16)), std::nullopt, 0},
        FormatCase{"BlockAlignTooSmall",
                   Chunk("fmt ", FmtBody(1, 2, 8000, 2, 16)), std::nullopt, 0},
        FormatCase{"FmtBodyShort",
                   Chunk("fmt ", WithoutLast(FmtBody(1, 1, 8000, 2, 16), 2)),
                   std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindWavSoundTest, ReadsChannelsAndRate) {
  const auto sound =
      FindWavSound(Riff({Fmt(1, 2, 22050, 16), Chunk("data", Samples(8))}));
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->channels, 2u);
  EXPECT_EQ(sound->rate, 22050u);
}

TEST(FindWavSoundTest, KeepsTheWrittenFormatFields) {
  Bytes body = FmtBody(1, 2, 22050, 4, 16);
  body[8] = 0x11;  // an average byte rate that does not match
  const auto plain = FindWavSound(Riff({Chunk("fmt ", body), Chunk("data", Samples(8))}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->format_tag, 1u);
  EXPECT_EQ(plain->bits_per_sample, 16u);
  EXPECT_EQ(plain->bytes_per_second, (22050u * 4 & ~0xFFu) | 0x11);
  EXPECT_EQ(plain->valid_bits, 0u);
  EXPECT_EQ(plain->channel_mask, 0u);

  const auto extensible =
      FindWavSound(Riff({ExtensibleFmt(3, 1, 32), Chunk("data", Samples(8))}));
  ASSERT_TRUE(extensible);
  EXPECT_EQ(extensible->format_tag, 0xFFFEu);
  EXPECT_EQ(extensible->encoding, SampleEncoding::kFloat32);
  EXPECT_EQ(extensible->bits_per_sample, 32u);
  EXPECT_EQ(extensible->bytes_per_second, 48000u * 4);
  EXPECT_EQ(extensible->valid_bits, 32u);
  EXPECT_EQ(extensible->channel_mask, 4u);
  const std::array<std::uint8_t, 16> float_guid = {
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(extensible->subformat, float_guid);
}

struct LayoutCase {
  std::string_view name;
  Bytes image;
  std::optional<Bytes> frames;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, FindsTheSampleBytes) {
  EXPECT_EQ(FramesOf(GetParam().image), GetParam().frames);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) Append(all, part);
  return all;
}

const Bytes kFmt16 = Fmt(1, 1, 44100, 16);
const Bytes kFmt16Stereo = Fmt(1, 2, 44100, 16);

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    testing::Values(
        LayoutCase{"Plain", Riff({kFmt16, Chunk("data", Samples(6))}),
                   Samples(6)},
        LayoutCase{"ListBeforeFmt",
                   Riff({Chunk("LIST", Text("INFOISFT")), kFmt16,
                         Chunk("data", Samples(6))}),
                   Samples(6)},
        LayoutCase{"OddChunkWithPadByte",
                   Riff({Chunk("junk", Samples(5, 0x40)), kFmt16,
                         Chunk("data", Samples(6))}),
                   Samples(6)},
        LayoutCase{"OddChunkBetweenFmtAndData",
                   Riff({kFmt16, Chunk("fact", Samples(3, 0x40)),
                         Chunk("data", Samples(6))}),
                   Samples(6)},
        LayoutCase{"ChunksAfterData",
                   Riff({kFmt16, Chunk("data", Samples(6)),
                         Chunk("LIST", Text("INFO"))}),
                   Samples(6)},
        LayoutCase{"FirstFmtWins",
                   Riff({kFmt16Stereo, Fmt(1, 1, 44100, 8),
                         Chunk("data", Samples(6))}),
                   Samples(4)},
        LayoutCase{"FirstDataWins",
                   Riff({kFmt16, Chunk("data", Samples(4)),
                         Chunk("data", Samples(6))}),
                   Samples(4)},
        LayoutCase{"DataBeforeFmtIsSkipped",
                   Riff({Chunk("data", Samples(8, 0x60)), kFmt16,
                         Chunk("data", Samples(6))}),
                   Samples(6)},
        LayoutCase{"DataOnlyBeforeFmt",
                   Riff({Chunk("data", Samples(8)), kFmt16}), std::nullopt},
        LayoutCase{"NoFmt", Riff({Chunk("data", Samples(8))}), std::nullopt},
        LayoutCase{"NoData", Riff({kFmt16}), std::nullopt},
        LayoutCase{"EmptyData", Riff({kFmt16, Chunk("data", {})}),
                   std::nullopt},
        LayoutCase{"LessThanOneFrame",
                   Riff({kFmt16Stereo, Chunk("data", Samples(3))}),
                   std::nullopt},
        LayoutCase{"PartialFrameDropped",
                   Riff({kFmt16Stereo, Chunk("data", Samples(11))}),
                   Samples(8)},
        LayoutCase{"DataLengthBeyondEnd",
                   Riff({kFmt16, Chunk("data", Samples(6), 4000)}),
                   Samples(6)},
        LayoutCase{"DataLengthBeyondEndCutToFrames",
                   Riff({kFmt16Stereo, Chunk("data", Samples(10), 0xFFFFFFFF)}),
                   Samples(8)},
        LayoutCase{"TruncatedInsideData",
                   WithoutLast(Riff({kFmt16, Chunk("data", Samples(9))}), 2),
                   Samples(8)},
        LayoutCase{"TruncatedInsideDataHeader",
                   WithoutLast(Riff({kFmt16, Chunk("data", {})}), 3),
                   std::nullopt},
        LayoutCase{"TruncatedInsideFmt", WithoutLast(Riff({kFmt16}), 4),
                   std::nullopt},
        LayoutCase{"FmtClaimsBeyondEnd",
                   Riff({Chunk("fmt ", FmtBody(1, 1, 8000, 2, 16), 1000),
                         Chunk("data", Samples(6))}),
                   std::nullopt},
        LayoutCase{"ChunkSizeSkipsPastEnd",
                   Riff({Chunk("junk", {}, 0xFFFFFFFF), kFmt16,
                         Chunk("data", Samples(6))}),
                   std::nullopt},
        // Behind the chunk's body lies its own header again, 4 GiB on: a
        // walk in 32 bits would come back to it for ever.
        LayoutCase{"ChunkSizeWrapsToItsOwnHeader",
                   Riff({Chunk("junk", {}, 0xFFFFFFF8), kFmt16,
                         Chunk("data", Samples(6))}),
                   std::nullopt},
        LayoutCase{"MissingPadByteMisalignsWalk",
                   Riff({Chunk("junk", Samples(5), std::nullopt, false), kFmt16,
                         Chunk("data", Samples(6))}),
                   std::nullopt},
        LayoutCase{"FormTypeIsNotChecked",
                   [] {
                     Bytes image = Riff({kFmt16, Chunk("data", Samples(6))});
                     image[8] = 'X';
                     return image;
                   }(),
                   Samples(6)},
        LayoutCase{"NotRiff",
                   [] {
                     Bytes image = Riff({kFmt16, Chunk("data", Samples(6))});
                     image[3] = 'X';
                     return image;
                   }(),
                   std::nullopt},
        LayoutCase{"OnlyRiff", Text("RIFF"), std::nullopt},
        LayoutCase{"Empty", Bytes{}, std::nullopt},
        LayoutCase{"ShorterThanRiff", Text("RIF"), std::nullopt},
        LayoutCase{"FmtAtByteTwelveOnly",
                   // A chunk header starting at byte 4 is never looked at.
                   Concat({Text("RIFF"), Chunk("fmt ", FmtBody(1, 1, 8000, 2, 16))}),
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A tone image whose data length claims two bytes more than its block
// holds: only the frames that exist are taken.
TEST(FindWavSoundTest, ClampsHeaderDataLengthToTheBlock) {
  Bytes image = Riff({kFmt16, Chunk("data", Samples(100))});
  const std::size_t data_size_offset = 40;
  image[data_size_offset] = 102;
  const auto sound = FindWavSound(image);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->frame_bytes.data(), image.data() + 44);
  EXPECT_EQ(sound->frame_bytes.size(), 100u);
}

// Every prefix of a valid image, each in a buffer of exactly its size, so
// that the address sanitizer catches any read past the end.
TEST(FindWavSoundTest, NeverReadsPastAnyTruncation) {
  const Bytes image = Riff({Chunk("LIST", Samples(7)), ExtensibleFmt(1, 2, 16),
                            Chunk("data", Samples(40))});
  for (std::size_t size = 0; size <= image.size(); ++size) {
    const Bytes prefix(image.begin(), image.begin() + size);
    const auto sound = FindWavSound(prefix);
    if (sound) {
      EXPECT_GE(sound->frame_bytes.data(), prefix.data());
      EXPECT_LE(sound->frame_bytes.data() + sound->frame_bytes.size(),
                prefix.data() + prefix.size());
      EXPECT_EQ(sound->frame_bytes.size() % 4, 0u);
    }
    EXPECT_EQ(sound.has_value(), size >= image.size() - 40 + 4) << size;
  }
}

// A file being read: a scan of each known prefix of the whole extent
// either asks for bytes beyond what it was given, and only those, or finds
// the same sound as the scan of the whole image. Each prefix sits in a
// buffer of its own size, so that a read of an unknown byte is caught.
TEST(ScanWavTest, AsksOnlyForBytesItHasNotSeenAndAgreesWithTheWholeImage) {
  const Bytes image = Riff({Chunk("JUNK", Samples(301)), ExtensibleFmt(1, 2, 16),
                            Chunk("LIST", Samples(64)), Chunk("data", Samples(400))});
  const auto whole = FindWavSound(image);
  ASSERT_TRUE(whole);
  const auto offset = whole->frame_bytes.data() - image.data();
  std::size_t known = 0;
  int scans = 0;
  while (true) {
    const Bytes prefix(image.begin(), image.begin() + known);
    const WavScan scan = ScanWav(prefix, image.size());
    ++scans;
    if (scan.sound) {
      EXPECT_EQ(scan.sound->frame_bytes.data() - prefix.data(), offset);
      EXPECT_EQ(scan.sound->frame_bytes.size(), whole->frame_bytes.size());
      EXPECT_EQ(scan.sound->channels, 2u);
      break;
    }
    ASSERT_GT(scan.bytes_needed, known);
    ASSERT_LE(scan.bytes_needed, image.size());
    known = scan.bytes_needed;
  }
  // The data is found without the chunks' bodies: "RIFF", the JUNK header,
  // the format's header and fields, the LIST header, the data header.
  EXPECT_EQ(scans, 7);
  EXPECT_LT(known, static_cast<std::size_t>(offset) + 1);
}

struct ScanCase {
  std::string name;
  Bytes image;
  std::size_t known;   // bytes of the image given as known
  std::size_t extent;  // the image's whole size as claimed
  bool finds_sound;
  std::size_t bytes_needed;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class ScanCaseTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanCaseTest, FindsOrAsksForExactlyWhatItNeeds) {
  const ScanCase& c = GetParam();
  const Bytes known(c.image.begin(),
                    c.image.begin() + std::min(c.known, c.image.size()));
  const WavScan scan = ScanWav(known, c.extent);
  EXPECT_EQ(scan.sound.has_value(), c.finds_sound);
  EXPECT_EQ(scan.bytes_needed, c.bytes_needed);
}

const Bytes kPlain = Riff({Fmt(1, 1, 44100, 16), Chunk("data", Samples(100))});
const Bytes kBigJunk =
    Riff({Chunk("JUNK", Bytes(1 << 21)), Fmt(1, 1, 44100, 16),
          Chunk("data", Samples(100))});

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanCaseTest,
    testing::Values(
        ScanCase{"NothingKnown", kPlain, 0, kPlain.size(), false, 4},
        ScanCase{"OnlyRiffKnown", kPlain, 4, kPlain.size(), false, 20},
        ScanCase{"FormatFieldsMissing", kPlain, 30, kPlain.size(), false, 36},
        ScanCase{"DataHeaderMissing", kPlain, 40, kPlain.size(), false, 44},
        ScanCase{"HeadersKnownFramesNot", kPlain, 44, kPlain.size(), true, 0},
        ScanCase{"JunkBodyIsSkipped", kBigJunk, 20, kBigJunk.size(), false,
                 20 + (1 << 21) + 8},
        ScanCase{"NotRiff", Text("RIFX"), 4, 1000, false, 0},
        ScanCase{"ShorterThanRiff", Text("RI"), 2, 2, false, 0},
        ScanCase{"NoDataBeforeTheEnd", Riff({Fmt(1, 1, 44100, 16)}), 36, 36,
                 false, 0},
        ScanCase{"FormatClaimsAllOfTheFile",
                 Riff({Chunk("fmt ", FmtBody(1, 1, 8000, 2, 16), 0xFFFFFFF0u),
                       Chunk("data", Samples(10))}),
                 54, 54, false, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chime
