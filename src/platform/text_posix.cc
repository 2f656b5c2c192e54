#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <optional>

namespace chime {
namespace {

// The mapping must not depend on the user's locale, so one fixed UTF-8
// locale is made on first use. Without it only ASCII letters change.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

char32_t UpperOf(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(nullptr)) return c;
  const wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
  // A mapping that left the valid range would not encode; keep the original.
  if (upper > 0x10FFFF || IsSurrogate(upper)) return c;
  return static_cast<char32_t>(upper);
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = DecodeWtf8(text, pos, &length);
    // Texts here are bytes: a surrogate's sequence is no valid UTF-8, and
    // passes through like any other malformed byte.
    if (c && !IsSurrogate(*c)) {
      AppendWtf8(UpperOf(*c), &out);
    } else {
      length = 1;
      out.push_back(text[pos]);
    }
    pos += length;
  }
  return out;
}

}  // namespace chime
