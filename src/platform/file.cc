#include "platform/file.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"
#include "platform/file_system.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;

// The first read brings the headers and seconds of sound at once, so that
// playing can start and later reads have time to be slow; those are large,
// so that a slow medium costs few calls.
constexpr std::size_t kFirstReadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadBytes = std::size_t{4} << 20;
// A pipe's buffer starts here and doubles as it fills.
constexpr std::size_t kFirstPipeCapacity = std::size_t{64} << 10;

constexpr int kPipeWaitMs = static_cast<int>(kStallLimit.count());

struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeBytes>;

// Reader threads still running, and their end, for the shutdown.
ThreadCount readers;

}  // namespace

struct FileReading {
  explicit FileReading(std::string_view required_prefix)
      : prefix(required_prefix) {}

  OpenedFile file;
  std::string prefix;

  std::mutex mutex;
  std::condition_variable progressed;
  std::condition_variable wanted;
  Buffer buffer;
  std::size_t size = 0;    // bytes read
  std::size_t extent = 0;  // see FileProgress
  std::size_t requested = 0;  // the most bytes anyone has waited for
  bool read_on = false;       // past the first read without being asked
  bool paused = false;        // waiting for someone to want more bytes
  bool ended = false;
  bool stop = false;
  Clock::time_point last_progress = Clock::now();
};

namespace {

// Publishes what the reader did; at the end the extent becomes the size.
void Publish(FileReading& reading, std::size_t size, bool ended) {
  {
    const std::lock_guard lock(reading.mutex);
    reading.size = size;
    reading.last_progress = Clock::now();
    if (ended) {
      reading.ended = true;
      reading.extent = size;
    }
  }
  reading.progressed.notify_all();
}

bool StopRequested(FileReading& reading) {
  const std::lock_guard lock(reading.mutex);
  return reading.stop;
}

// Past the first read the reader waits until someone wants more bytes, or
// until told to read on: reading a long file at full speed while the
// device opens delays the first frame by several milliseconds. False when
// it is to stop instead.
bool MayReadOn(FileReading& reading, std::size_t size) {
  std::unique_lock lock(reading.mutex);
  reading.paused = true;
  reading.wanted.wait(lock, [&] {
    return reading.stop || reading.read_on || reading.requested > size;
  });
  reading.paused = false;
  // Time spent waiting here is no stall of the storage.
  reading.last_progress = Clock::now();
  return !reading.stop;
}

// Reads exactly the required prefix, or false.
bool ReadPrefix(FileReading& reading) {
  const std::string& prefix = reading.prefix;
  std::string first(prefix.size(), '\0');
  std::size_t got = 0;
  while (got < first.size()) {
    const ReadResult read =
        ReadSome(reading.file.handle,
                 reinterpret_cast<std::uint8_t*>(first.data()) + got,
                 first.size() - got, kPipeWaitMs);
    if (read.status != ReadStatus::kData) return false;
    got += read.bytes;
  }
  return first == prefix;
}

// Into a buffer sized for the whole file when it was opened, so that the
// bytes never move and can be used while later ones arrive. A file that
// shrinks yields what was there, as does one that fails to read on.
void ReadRegular(FileReading& reading, Buffer buffer, std::size_t extent) {
  std::uint8_t* const bytes = buffer.get();
  std::size_t size = reading.prefix.size();
  std::memcpy(bytes, reading.prefix.data(), size);
  {
    const std::lock_guard lock(reading.mutex);
    reading.buffer = std::move(buffer);
    reading.extent = extent;
  }
  Publish(reading, size, size == extent);
  while (size < extent &&
         (size < kFirstReadBytes ? !StopRequested(reading)
                                 : MayReadOn(reading, size))) {
    const std::size_t step = size < kFirstReadBytes ? kFirstReadBytes - size
                                                    : kReadBytes;
    const ReadResult read = ReadSome(reading.file.handle, bytes + size,
                                     std::min(step, extent - size), -1);
    if (read.status == ReadStatus::kData) size += read.bytes;
    const bool ended = read.status != ReadStatus::kData || size == extent;
    Publish(reading, size, ended);
    if (ended) return;
  }
  Publish(reading, size, true);
}

// A pipe has no size: its buffer grows by realloc, which for large blocks
// remaps pages instead of copying them, so the reader never holds the
// bytes twice. It has ended at its end, at an error, after kStallLimit
// without a byte, or at kMaxFileBytes.
void ReadPipe(FileReading& reading) {
  std::size_t capacity = std::max(kFirstPipeCapacity, reading.prefix.size());
  Buffer buffer(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!buffer) return Publish(reading, 0, true);
  std::size_t size = reading.prefix.size();
  std::memcpy(buffer.get(), reading.prefix.data(), size);
  while (!StopRequested(reading)) {
    if (size == capacity) {
      if (capacity == kMaxFileBytes) break;
      const std::size_t larger = std::min(capacity * 2, kMaxFileBytes);
      auto* grown =
          static_cast<std::uint8_t*>(std::realloc(buffer.get(), larger));
      if (grown == nullptr) break;
      static_cast<void>(buffer.release());
      buffer.reset(grown);
      capacity = larger;
    }
    const ReadResult read = ReadSome(reading.file.handle, buffer.get() + size,
                                     capacity - size, kPipeWaitMs);
    if (read.status != ReadStatus::kData) break;
    size += read.bytes;
    const std::lock_guard lock(reading.mutex);
    reading.last_progress = Clock::now();
  }
  {
    const std::lock_guard lock(reading.mutex);
    reading.buffer = std::move(buffer);
  }
  Publish(reading, size, true);
}

void RunReader(std::shared_ptr<FileReading> reading) {
  if (!ReadPrefix(*reading)) {
    Publish(*reading, 0, true);
  } else if (reading->file.is_pipe) {
    ReadPipe(*reading);
  } else {
    const std::size_t extent = std::max(
        static_cast<std::size_t>(
            std::min<std::uint64_t>(reading->file.size, kMaxFileBytes)),
        reading->prefix.size());
    Buffer buffer(static_cast<std::uint8_t*>(std::malloc(extent)));
    if (buffer) {
      ReadRegular(*reading, std::move(buffer), extent);
    } else {
      Publish(*reading, 0, true);
    }
  }
  reading->file.handle.Close();
}

}  // namespace

std::shared_ptr<FileReading> StartReadingFile(std::string_view file_name,
                                              std::string_view required_prefix) {
  std::optional<OpenedFile> file = OpenForReading(file_name);
  if (!file) return nullptr;
  const std::shared_ptr<FileReading> reading =
      NewShared<FileReading>(required_prefix);
  if (!reading) return nullptr;
  reading->file = std::move(*file);
  if (!StartCountedThread(readers, [reading] { RunReader(reading); })) {
    return nullptr;
  }
  return reading;
}

FileProgress WaitForFileBytes(FileReading& reading, std::size_t wanted,
                              Clock::duration max_wait) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point give_up =
      max_wait >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                 : now + max_wait;
  std::unique_lock lock(reading.mutex);
  if (wanted > reading.requested) {
    reading.requested = wanted;
    reading.wanted.notify_all();
  }
  while (true) {
    // A pipe's reader ends it itself after the idle limit; only a read
    // of a file with a size can hang.
    const bool stalled = !reading.file.is_pipe && !reading.paused &&
                         Clock::now() - reading.last_progress >= kStallLimit;
    const bool usable = !reading.file.is_pipe || reading.ended;
    if (reading.ended || stalled || (usable && reading.size >= wanted) ||
        Clock::now() >= give_up) {
      FileProgress progress;
      if (usable && reading.buffer) {
        progress.bytes = {reading.buffer.get(), reading.size};
      }
      progress.extent = reading.extent;
      progress.more_may_come = !reading.ended && !stalled;
      return progress;
    }
    reading.progressed.wait_until(
        lock, reading.paused
                  ? give_up
                  : std::min(give_up, reading.last_progress + kStallLimit));
  }
}

void ReadOn(FileReading& reading) {
  const std::lock_guard lock(reading.mutex);
  reading.read_on = true;
  reading.wanted.notify_all();
}

void StopReading(FileReading& reading) {
  const std::lock_guard lock(reading.mutex);
  reading.stop = true;
  reading.wanted.notify_all();
}

bool WaitForFileReaders(Clock::duration max_wait) {
  return WaitForNoThread(readers, max_wait);
}

}  // namespace chime
