// Reading a file into one owned buffer on a reader thread of its own, so
// that its users can start on the first bytes. Refused early when the
// first bytes are not the ones a caller requires, and bounded so that a
// pipe, a device or stalled storage can make nobody wait forever, nor the
// buffer outgrow what a RIFF file can hold (kMaxFileBytes). A pipe read (a
// pipe, character device, socket) that gives no byte for kStallLimit has ended:
// what arrived is the file.
#ifndef CHIME_PLATFORM_FILE_H_
#define CHIME_PLATFORM_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/bounds.h"

namespace chime {

struct FileReading;

// Nothing when the file cannot be opened (see OpenForReading) or no reader
// can be started. A file that does not begin with required_prefix reads as
// ended with no bytes; it is refused before its buffer is allocated.
std::shared_ptr<FileReading> StartReadingFile(std::string_view file_name,
                                              std::string_view required_prefix);

struct FileProgress {
  // The bytes read so far, from the file's start. Of a pipe, none until
  // it has ended: its buffer moves while it grows.
  std::span<const std::uint8_t> bytes;
  // How many bytes the file can have at most: a file's size when opened
  // (bytes appended later are not read) or, once reading has ended, what
  // it held. The buffer behind bytes is this large.
  std::size_t extent = 0;
  // False once no more bytes will come: the file has ended, failed to
  // read, was refused or stopped, or its reading has made no progress for
  // kStallLimit.
  bool more_may_come = false;
};

// Returns once at least wanted bytes are in, no more may come, or max_wait
// has passed.
FileProgress WaitForFileBytes(
    FileReading& reading, std::size_t wanted,
    std::chrono::steady_clock::duration max_wait =
        std::chrono::steady_clock::duration::max());

// Past its first MiB a file is read only as far as someone has waited for,
// until this tells the reader to read on to the end at full speed.
void ReadOn(FileReading& reading);

// Asks the reader to stop after its current read; bytes already read stay.
void StopReading(FileReading& reading);

// Waits up to max_wait for every reader thread to have finished; false
// when one is still inside a read (of stalled storage, say).
bool WaitForFileReaders(std::chrono::steady_clock::duration max_wait);

}  // namespace chime

#endif  // CHIME_PLATFORM_FILE_H_
