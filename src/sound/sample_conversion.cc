#include "sound/sample_conversion.h"

#include <bit>
#include <cstring>

#include "sound/g711.h"

namespace chime {
namespace {

void PutSigned16(std::int16_t sample, std::uint8_t*& out) {
  const auto bits = static_cast<std::uint16_t>(sample);
  *out++ = static_cast<std::uint8_t>(bits & 0xFF);
  *out++ = static_cast<std::uint8_t>(bits >> 8);
}

// Little-endian, as a WAV file holds it, on any host.
double Float64At(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[i];
  return std::bit_cast<double>(bits);
}

void PutFloat32(float sample, std::uint8_t*& out) {
  const auto bits = std::bit_cast<std::uint32_t>(sample);
  for (int i = 0; i < 4; ++i) {
    *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

}  // namespace

std::size_t BytesPerSample(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUnsigned8:
    case SampleEncoding::kALaw:
    case SampleEncoding::kMuLaw:
      return 1;
    case SampleEncoding::kSigned16: return 2;
    case SampleEncoding::kSigned24Packed: return 3;
    case SampleEncoding::kSigned32:
    case SampleEncoding::kFloat32:
      return 4;
    case SampleEncoding::kFloat64: return 8;
  }
  return 1;
}

SampleEncoding CarriedEncoding(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUnsigned8:
    case SampleEncoding::kALaw:
    case SampleEncoding::kMuLaw:
      return SampleEncoding::kSigned16;
    case SampleEncoding::kFloat64: return SampleEncoding::kFloat32;
    default: return encoding;
  }
}

std::size_t ConvertSamples(SampleEncoding encoding,
                           std::span<const std::uint8_t> from,
                           std::uint8_t* out) {
  std::uint8_t* const start = out;
  switch (encoding) {
    case SampleEncoding::kUnsigned8:
      for (const std::uint8_t sample : from) {
        PutSigned16(static_cast<std::int16_t>((sample - 0x80) * 0x100), out);
      }
      break;
    case SampleEncoding::kALaw:
      for (const std::uint8_t code : from) {
        PutSigned16(ALawToLinear(code), out);
      }
      break;
    case SampleEncoding::kMuLaw:
      for (const std::uint8_t code : from) {
        PutSigned16(MuLawToLinear(code), out);
      }
      break;
    case SampleEncoding::kFloat64:
      for (std::size_t i = 0; i + 8 <= from.size(); i += 8) {
        PutFloat32(static_cast<float>(Float64At(from.data() + i)), out);
      }
      break;
    default: {
      const std::size_t whole =
          from.size() - from.size() % BytesPerSample(encoding);
      std::memcpy(out, from.data(), whole);
      out += whole;
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace chime
