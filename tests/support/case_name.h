// Names for the cases of a table that have no name of their own, in test
// names and so in ctest's: a text of the case (its input, or its printed
// form) cut to letters, digits and underscores, after the case's place in
// the table, which keeps cases whose texts differ only in other characters
// apart.
#ifndef CHIME_TESTS_SUPPORT_CASE_NAME_H_
#define CHIME_TESTS_SUPPORT_CASE_NAME_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace chime::testing_support {

// Units beyond ASCII are written in hex, two digits a byte of UTF-8 and
// four a unit of UTF-16.
template <typename Char>
std::string NameFromText(std::size_t index,
                         std::basic_string_view<Char> text) {
  constexpr std::size_t kLongest = 40;
  constexpr char kHex[] = "0123456789ABCDEF";
  constexpr int kHexDigits = 2 * sizeof(Char) > 4 ? 4 : 2 * sizeof(Char);
  std::string name = std::to_string(index);
  bool gap = true;
  for (const Char c : text) {
    if (name.size() >= kLongest) break;
    const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
    const bool ascii_word = (c >= '0' && c <= '9') ||
                            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ascii_word && unit < 0x80) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    gap = false;
    if (ascii_word) {
      name += static_cast<char>(c);
      continue;
    }
    name += 'x';
    for (int digit = kHexDigits - 1; digit >= 0; --digit) {
      name += kHex[(unit >> (4 * digit)) & 0xF];
    }
  }
  return name;
}

template <typename Char>
std::basic_string_view<Char> TextView(const Char* text) {
  return text;
}
template <typename Char>
std::basic_string_view<Char> TextView(const std::basic_string<Char>& text) {
  return text;
}

// Named by how the case prints.
template <typename Case>
std::string PrintedName(const testing::TestParamInfo<Case>& info) {
  return NameFromText(info.index,
                      TextView(testing::PrintToString(info.param)));
}

// Named by one text of the case: NameFrom(&Case::input).
template <typename Case, typename Text>
auto NameFrom(Text Case::*text) {
  return [text](const testing::TestParamInfo<Case>& info) {
    return NameFromText(info.index, TextView(info.param.*text));
  };
}

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_CASE_NAME_H_
