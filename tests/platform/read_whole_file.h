// The file reader's tests on every platform read a file to its end through
// the reader's own interface.
#ifndef CHIME_TESTS_PLATFORM_READ_WHOLE_FILE_H_
#define CHIME_TESTS_PLATFORM_READ_WHOLE_FILE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace chime::testing_support {

// The whole file as its reader ends up with it, or nothing when it could
// not be opened; a refused file reads as empty.
inline std::optional<std::string> ReadWholeFile(const std::string& name,
                                                std::string_view prefix) {
  const auto reading = StartReadingFile(name, prefix);
  if (!reading) return std::nullopt;
  const FileProgress progress = WaitForFileBytes(*reading, kMaxFileBytes);
  EXPECT_FALSE(progress.more_may_come);
  if (progress.bytes.empty()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(progress.bytes.data()),
                     progress.bytes.size());
}

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_PLATFORM_READ_WHOLE_FILE_H_
