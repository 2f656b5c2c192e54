// The BMP upper-case table both platforms' UpperCase are held to, and the
// one-code-point texts to test it with.
#ifndef CHIME_TESTS_PLATFORM_UPPER_CASE_TABLE_H_
#define CHIME_TESTS_PLATFORM_UPPER_CASE_TABLE_H_

#include <map>
#include <string>

#include "platform/text.h"

namespace chime::testing_support {

inline const std::map<char16_t, char16_t>& UpperCaseTable() {
  static const std::map<char16_t, char16_t> table = {
#include "platform/upper_case_bmp.inc"
  };
  return table;
}

// Code point c (in the BMP, not a surrogate) as UTF-8.
inline std::string Utf8Of(char16_t c) {
  return Wtf8FromUtf16(std::u16string(1, c));
}

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_PLATFORM_UPPER_CASE_TABLE_H_
