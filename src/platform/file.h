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

#include "platform/file_system.h"

namespace chime {

// The largest RIFF file: a 32-bit size field plus the 8 bytes before it.
inline constexpr std::size_t kMaxFileBytes = (std::size_t{1} << 32) + 8;

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;      // bytes read so far
  std::size_t expected = 0;  // bytes the file held when opened, at most
                             // kMaxFileBytes; size once it is read to its end
  FileHandle handle;         // open while bytes remain to be read

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
  bool complete() const { return !handle.is_open(); }
};

// The file's contents, at most kMaxFileBytes of them, or nothing when the
// name is empty, the file cannot be opened, is a directory, or does not
// begin with required_prefix. A read error further on ends it there.
std::optional<FileBytes> ReadWholeFile(std::string_view file_name,
                                       std::string_view required_prefix);

// As ReadWholeFile, but of a regular file only the first first_bytes are
// read now and the buffer is sized for all of it; ReadMoreOfFile reads on.
// Pipes and devices, which have no size, are read whole.
std::optional<FileBytes> StartReadingFile(std::string_view file_name,
                                          std::string_view required_prefix,
                                          std::size_t first_bytes);

// Reads on until at least end bytes are in or the file has ended (it may
// have shrunk meanwhile); returns the bytes read so far.
std::size_t ReadMoreOfFile(FileBytes& file, std::size_t end);

}  // namespace chime

#endif  // CHIME_PLATFORM_FILE_H_
