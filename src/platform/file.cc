#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace chime {
namespace {

// A pipe or device has no size to read up to; its buffer starts here and
// doubles as it fills.
constexpr std::size_t kFirstStreamCapacity = std::size_t{64} * 1024;
// Linux transfers at most this much in one read() anyway.
constexpr std::size_t kMaxReadChunk = 0x7ffff000;

// Reading on asks for at least this much at a time, so that a reader that
// wants a few frames more does not make a system call for each.
constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;

// Fills buffer until it is full or the file ends; nothing on a read error.
std::optional<std::size_t> ReadFully(int fd, std::uint8_t* buffer,
                                     std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity) {
    const ssize_t n =
        read(fd, buffer + filled, std::min(capacity - filled, kMaxReadChunk));
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return filled;
}

std::unique_ptr<std::uint8_t[]> Allocate(std::size_t size) {
  try {
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Reads until target bytes (at most the expected ones) are in; at the end
// of the file, at a read error or where it shrank, the file is complete.
void ReadUpTo(FileBytes& file, std::size_t target) {
  target = std::min(target, file.expected);
  const auto got =
      ReadFully(file.fd.get(), file.data.get() + file.size, target - file.size);
  if (got) file.size += *got;
  if (!got || file.size < target || file.size == file.expected) {
    file.fd.reset();
    file.expected = file.size;
  }
}

// Sizes the buffer for the whole regular file, trusting fstat: bytes
// appended after that are not read, and a file that shrinks yields what was
// there, as does one that fails to read on. Only the first first_bytes are
// read now.
std::optional<FileBytes> ReadRegular(UniqueFd fd, std::string_view prefix,
                                     std::size_t file_size,
                                     std::size_t first_bytes) {
  FileBytes file;
  file.expected = std::max(std::min(file_size, kMaxFileBytes), prefix.size());
  file.data = Allocate(file.expected);
  if (!file.data) return std::nullopt;
  std::memcpy(file.data.get(), prefix.data(), prefix.size());
  file.size = prefix.size();
  file.fd = std::move(fd);
  ReadUpTo(file, std::max(first_bytes, file.size));
  return file;
}

std::optional<FileBytes> ReadStream(int fd, std::string_view prefix) {
  FileBytes file;
  std::size_t capacity = std::max(kFirstStreamCapacity, prefix.size());
  file.data = Allocate(capacity);
  if (!file.data) return std::nullopt;
  std::memcpy(file.data.get(), prefix.data(), prefix.size());
  file.size = prefix.size();
  while (true) {
    const auto got =
        ReadFully(fd, file.data.get() + file.size, capacity - file.size);
    if (!got) return std::nullopt;
    file.size += *got;
    if (file.size < capacity || capacity == kMaxFileBytes) {
      file.expected = file.size;
      return file;
    }
    const std::size_t larger = std::min(capacity * 2, kMaxFileBytes);
    auto grown = Allocate(larger);
    if (!grown) return std::nullopt;
    std::memcpy(grown.get(), file.data.get(), file.size);
    file.data = std::move(grown);
    capacity = larger;
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::size_t ReadMoreOfFile(FileBytes& file, std::size_t end) {
  if (file.complete() || end <= file.size) return file.size;
  ReadUpTo(file, std::max(end, file.size + kReadAheadBytes));
  return file.size;
}

std::optional<FileBytes> ReadWholeFile(std::string_view file_name,
                                       std::string_view required_prefix) {
  return StartReadingFile(file_name, required_prefix, kMaxFileBytes);
}

std::optional<FileBytes> StartReadingFile(std::string_view file_name,
                                          std::string_view required_prefix,
                                          std::size_t first_bytes) {
  if (file_name.empty() ||
      file_name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Non-blocking so that opening a FIFO with no writer returns at once.
  UniqueFd fd(open(std::string(file_name).c_str(),
                         O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  // Blocking again, so that a FIFO without a writer reads end-of-file
  // instead of EAGAIN, and one with a writer waits for its data.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::nullopt;
  }

  // Checked before anything is allocated, so /dev/zero costs one read.
  std::string prefix(required_prefix.size(), '\0');
  const auto got = ReadFully(
      fd.get(), reinterpret_cast<std::uint8_t*>(prefix.data()), prefix.size());
  if (!got || *got != prefix.size() || prefix != required_prefix) {
    return std::nullopt;
  }
  if (S_ISREG(info.st_mode)) {
    return ReadRegular(
        std::move(fd), prefix,
        static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)),
        first_bytes);
  }
  return ReadStream(fd.get(), prefix);
}

}  // namespace chime
