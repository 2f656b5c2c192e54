// Reading a whole file into one owned buffer, refused early when its first
// bytes are not the ones a caller requires, and bounded so that a device or
// a pipe cannot make it read forever or without limit.
#ifndef CHIME_PLATFORM_FILE_H_
#define CHIME_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace chime {

// The largest RIFF file: a 32-bit size field plus the 8 bytes before it.
inline constexpr std::size_t kMaxFileBytes = (std::size_t{1} << 32) + 8;

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// The file's contents, at most kMaxFileBytes of them, or nothing when the
// name is empty, the file cannot be opened, is a directory, fails to read,
// or does not begin with required_prefix.
std::optional<FileBytes> ReadWholeFile(std::string_view file_name,
                                       std::string_view required_prefix);

}  // namespace chime

#endif  // CHIME_PLATFORM_FILE_H_
