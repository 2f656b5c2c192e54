// What the file reader needs of the operating system: opening a file by
// name within a bound, telling a file with a size from a pipe, and
// reads that wait for a pipe only as long as the caller allows.
#ifndef CHIME_PLATFORM_FILE_SYSTEM_H_
#define CHIME_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace chime {

// An open file of the platform (a descriptor or a HANDLE), closed with its
// owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept
      : native_(std::exchange(other.native_, kNone)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  ~FileHandle() { Close(); }

  bool is_open() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }
  void Close();

 private:
  // Neither a descriptor nor a HANDLE that can be open.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

struct OpenedFile {
  FileHandle handle;
  // A pipe, a character device or a socket: it has no size and may give
  // its bytes slowly or never.
  bool is_pipe = false;
  std::uint64_t size = 0;  // of a file that is not a pipe, when opened
};

// Nothing when the name is empty or holds a NUL, names a directory, or
// cannot be opened for reading, or when storage that stopped answering
// keeps its lookup or open from ending within kStallLimit (on Windows
// the program then ends at once). Never waits for a FIFO without a writer. On POSIX systems the handle is a pipe from
// a child process that makes every call on the file; it is killed once the
// handle closes or the thread that opened it ends.
std::optional<OpenedFile> OpenForReading(std::string_view name);

enum class ReadStatus { kData, kEnd, kError, kTimedOut };

struct ReadResult {
  ReadStatus status;
  std::size_t bytes = 0;  // of kData, at least 1
};

// Reads at most capacity (> 0) bytes. A pipe that has none waits up to
// pipe_wait_ms for them (forever when negative) and then times out; a
// file that is not a pipe simply blocks until its read completes.
ReadResult ReadSome(const FileHandle& file, std::uint8_t* buffer,
                    std::size_t capacity, int pipe_wait_ms);

}  // namespace chime

#endif  // CHIME_PLATFORM_FILE_SYSTEM_H_
