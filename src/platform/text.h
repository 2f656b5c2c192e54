// Text services on UTF-8 std::string: upper-casing, the small field and
// occurrence helpers the tone command reads its numbers with, the real
// parser, and the splitter for a command line handed over as one text.
#ifndef CHIME_PLATFORM_TEXT_H_
#define CHIME_PLATFORM_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace chime {

// Simple one-to-one Unicode upper-case mapping. Bytes that are not valid
// UTF-8 pass through unchanged, so any file name survives.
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

}  // namespace chime

#endif  // CHIME_PLATFORM_TEXT_H_
