#include "platform/file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace chime {
namespace {

// A pipe or device has no size to read up to; its buffer starts here and
// doubles as it fills.
constexpr std::size_t kFirstStreamCapacity = std::size_t{64} * 1024;

// Reading on asks for at least this much at a time, so that a reader that
// wants a few frames more does not make a system call for each.
constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;

constexpr int kWaitForever = -1;

// Fills buffer until it is full or the file ends; nothing on a read error.
std::optional<std::size_t> ReadFully(const FileHandle& handle,
                                     std::uint8_t* buffer,
                                     std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity) {
    const ReadResult got =
        ReadSome(handle, buffer + filled, capacity - filled, kWaitForever);
    if (got.status == ReadStatus::kData) {
      filled += got.bytes;
    } else if (got.status == ReadStatus::kEnd) {
      break;
    } else {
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
      ReadFully(file.handle, file.data.get() + file.size, target - file.size);
  if (got) file.size += *got;
  if (!got || file.size < target || file.size == file.expected) {
    file.handle.Close();
    file.expected = file.size;
  }
}

// Sizes the buffer for the whole regular file, trusting its size when it
// was opened: bytes appended after that are not read, and a file that
// shrinks yields what was there, as does one that fails to read on. Only
// the first first_bytes are read now.
std::optional<FileBytes> ReadRegular(OpenedFile opened, std::string_view prefix,
                                     std::size_t first_bytes) {
  FileBytes file;
  file.expected = std::max(
      static_cast<std::size_t>(std::min<std::uint64_t>(opened.size,
                                                       kMaxFileBytes)),
      prefix.size());
  file.data = Allocate(file.expected);
  if (!file.data) return std::nullopt;
  std::memcpy(file.data.get(), prefix.data(), prefix.size());
  file.size = prefix.size();
  file.handle = std::move(opened.handle);
  ReadUpTo(file, std::max(first_bytes, file.size));
  return file;
}

std::optional<FileBytes> ReadStream(const FileHandle& handle,
                                    std::string_view prefix) {
  FileBytes file;
  std::size_t capacity = std::max(kFirstStreamCapacity, prefix.size());
  file.data = Allocate(capacity);
  if (!file.data) return std::nullopt;
  std::memcpy(file.data.get(), prefix.data(), prefix.size());
  file.size = prefix.size();
  while (true) {
    const auto got =
        ReadFully(handle, file.data.get() + file.size, capacity - file.size);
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
  std::optional<OpenedFile> opened = OpenForReading(file_name);
  if (!opened) return std::nullopt;
  // Checked before anything is allocated, so /dev/zero costs one read.
  std::string prefix(required_prefix.size(), '\0');
  const auto got =
      ReadFully(opened->handle, reinterpret_cast<std::uint8_t*>(prefix.data()),
                prefix.size());
  if (!got || *got != prefix.size() || prefix != required_prefix) {
    return std::nullopt;
  }
  if (opened->is_stream) return ReadStream(opened->handle, prefix);
  return ReadRegular(std::move(*opened), prefix, first_bytes);
}

}  // namespace chime
