// Text services on UTF-8 std::string: upper-casing, the small field and
// occurrence helpers the tone command reads its numbers with, the real
// parser, the splitter for a command line handed over as one text, and the
// conversions to and from the UTF-16 of platforms that speak it.
#ifndef CHIME_PLATFORM_TEXT_H_
#define CHIME_PLATFORM_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chime {

// Simple one-to-one Unicode upper-case mapping, the platform's own; the
// length in the platform's characters does not change. Where texts are
// bytes, bytes that are not valid UTF-8 pass through unchanged, so any file
// name survives. Where they are UTF-16, a character is one 16-bit unit and
// a text is taken as WTF-8 (see Wtf8FromUtf16): surrogates stay as they are.
std::string UpperCase(std::string_view text);

std::string RemoveOccurrences(std::string_view text, std::string_view part);
// Piece k (from 1) of text cut at every separator; empty when out of range.
std::string TextField(std::string_view text, int k, char separator);
int CountOccurrences(std::string_view text, std::string_view part);

// Optional white space, sign, digits with optional fraction and exponent;
// "+Infinity", "-Infinity", "NaN" only as the whole text (any case). Text
// after the number is ignored; no number gives 0.
float ParseReal(std::string_view text);

// Cuts one command-line text into items: runs of spaces separate, double
// quotes group and are dropped, no escapes. Item 0 is the program's name.
std::vector<std::string> SplitCommandLine(std::string_view line);

// UTF-16 to WTF-8: UTF-8 in which an unpaired surrogate is written as its
// own 3-byte sequence, so that any 16-bit text, a file name that is not
// valid UTF-16 included, comes back unchanged from Utf16FromWtf8.
std::string Wtf8FromUtf16(std::u16string_view text);
// WTF-8 to UTF-16. A byte that does not begin a whole, shortest-form
// sequence of a value up to U+10FFFF becomes U+FFFD, one for each byte.
std::u16string Utf16FromWtf8(std::string_view text);

// The code point of the whole, shortest-form sequence at text[pos] (a
// surrogate included, as WTF-8 has them) and its length in bytes; nothing
// when the bytes there are no such sequence.
std::optional<char32_t> DecodeWtf8(std::string_view text, std::size_t pos,
                                   std::size_t* length);
// Appends the code point's sequence; a surrogate gets one of its own.
void AppendWtf8(char32_t c, std::string* out);

// Half of a UTF-16 surrogate pair, which no valid UTF-8 holds on its own.
constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace chime

#endif  // CHIME_PLATFORM_TEXT_H_
