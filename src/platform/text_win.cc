#include <windows.h>

#include "platform/text.h"

namespace chime {
namespace {

// The en-US linguistic mapping is the one that agrees with the simple
// mapping the C library gives on Linux at every BMP code point; the
// invariant locale and CharUpperBuffW differ at a few dozen (µ, ı, ſ, ς…).
constexpr wchar_t kLocale[] = L"en-US";
constexpr DWORD kFlags = LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING;

}  // namespace

// One 16-bit unit at a time, so that the length never changes and neither
// half of a surrogate pair is touched.
std::string UpperCase(std::string_view text) {
  std::u16string units = Utf16FromWtf8(text);
  for (char16_t& unit : units) {
    if (unit < 0x80) {
      if (unit >= u'a' && unit <= u'z') unit = unit - u'a' + u'A';
      continue;
    }
    if (IsSurrogate(unit)) continue;
    const wchar_t in = static_cast<wchar_t>(unit);
    wchar_t out = 0;
    if (LCMapStringEx(kLocale, kFlags, &in, 1, &out, 1, nullptr, nullptr, 0) ==
            1 &&
        !IsSurrogate(static_cast<char16_t>(out))) {
      unit = static_cast<char16_t>(out);
    }
  }
  return Wtf8FromUtf16(units);
}

}  // namespace chime
