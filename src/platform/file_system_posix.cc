#include "platform/file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace chime {
namespace {

// Linux transfers at most this much in one read() anyway.
constexpr std::size_t kMaxReadChunk = 0x7ffff000;

}  // namespace

void FileHandle::Close() {
  if (native_ != kNone) close(static_cast<int>(native_));
  native_ = kNone;
}

std::optional<OpenedFile> OpenForReading(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once
  // and a stream's reads can be bounded in time with poll().
  OpenedFile file;
  file.handle = FileHandle(open(std::string(name).c_str(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.handle.native() < 0) return std::nullopt;
  struct stat info;
  if (fstat(static_cast<int>(file.handle.native()), &info) != 0 ||
      S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  file.is_stream = !S_ISREG(info.st_mode);
  if (!file.is_stream) {
    file.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  }
  return file;
}

ReadResult ReadSome(const FileHandle& file, std::uint8_t* buffer,
                    std::size_t capacity, int stream_wait_ms) {
  const int fd = static_cast<int>(file.native());
  while (true) {
    const ssize_t n = read(fd, buffer, std::min(capacity, kMaxReadChunk));
    if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::kEnd};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::kError};
    // Only a stream has nothing yet: wait for it, but not beyond the bound.
    pollfd ready{fd, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, stream_wait_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) return {ReadStatus::kTimedOut};
    if (polled < 0) return {ReadStatus::kError};
  }
}

}  // namespace chime
