#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/delay.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/handle_win.h"
#include "platform/process.h"
#include "platform/text.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;

// ReadFile takes a 32-bit count; a gibibyte at a time is plenty.
constexpr std::size_t kMaxReadChunk = std::size_t{1} << 30;
// How often a pipe with nothing in it is looked at again.
constexpr DWORD kPipePollMs = 2;
// How often the thread that opens a file is looked at: its open takes well
// under a millisecond unless the storage has stalled.
constexpr DWORD kOpenPollMs = 1;

HANDLE AsHandle(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

ReadResult ReadNow(HANDLE handle, std::uint8_t* buffer, std::size_t capacity) {
  DWORD got = 0;
  if (!ReadFile(handle, buffer,
                static_cast<DWORD>(std::min(capacity, kMaxReadChunk)), &got,
                nullptr)) {
    const DWORD error = GetLastError();
    // The writer of a pipe has closed its end: that is the pipe's end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
      return {ReadStatus::kEnd};
    }
    return {ReadStatus::kError};
  }
  if (got == 0) return {ReadStatus::kEnd};
  return {ReadStatus::kData, got};
}

// A pipe is read only once it holds bytes, so that the wait stays bounded.
ReadResult ReadPipe(HANDLE handle, std::uint8_t* buffer, std::size_t capacity,
                    int wait_ms) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  while (true) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE
                 ? ReadResult{ReadStatus::kEnd}
                 : ReadResult{ReadStatus::kError};
    }
    if (available > 0) {
      return ReadNow(handle, buffer,
                     std::min<std::size_t>(capacity, available));
    }
    if (wait_ms >= 0 && Clock::now() >= deadline) {
      return {ReadStatus::kTimedOut};
    }
    Sleep(kPipePollMs);
  }
}

// A character device that is a communications port waits according to its
// time-outs, which are set for this read; any other (NUL, for one) answers
// at once.
ReadResult ReadCharacterDevice(HANDLE handle, std::uint8_t* buffer,
                               std::size_t capacity, int wait_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = wait_ms < 0 ? 0 : MAXDWORD;
  timeouts.ReadTotalTimeoutConstant =
      wait_ms < 0 ? 0 : static_cast<DWORD>(std::max(wait_ms, 1));
  const bool is_port = SetCommTimeouts(handle, &timeouts) != 0;
  const ReadResult result = ReadNow(handle, buffer, capacity);
  if (is_port && result.status == ReadStatus::kEnd) {
    return {ReadStatus::kTimedOut};
  }
  return result;
}

// Opens the file and looks at what it is. On a share whose server has
// stopped answering, any of these calls can wait for good.
std::optional<OpenedFile> OpenNow(const std::wstring& wide) {
  // Others may go on reading, writing, renaming or deleting the file. A
  // directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, and
  // opening a pipe whose instances are all busy fails at once.
  OpenedFile file;
  file.handle = FileHandle(reinterpret_cast<std::intptr_t>(
      CreateFileW(wide.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
  if (!file.handle.is_open()) return std::nullopt;
  const HANDLE handle = AsHandle(file.handle);
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info;
      LARGE_INTEGER size;
      if (!GetFileInformationByHandle(handle, &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
          !GetFileSizeEx(handle, &size)) {
        return std::nullopt;
      }
      file.size =
          static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
      return file;
    }
    case FILE_TYPE_PIPE:
    case FILE_TYPE_CHAR:
      file.is_pipe = true;
      return file;
    default:
      return std::nullopt;
  }
}

struct Opening {
  std::wstring name;
  std::optional<OpenedFile> file;
};

DWORD WINAPI OpenOnThread(void* opening) {
  auto* const it = static_cast<Opening*>(opening);
  it->file = OpenNow(it->name);
  return 0;
}

}  // namespace

void FileHandle::Close() {
  if (native_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kNone;
}

// The open runs on a thread of its own and is waited for as long as a read
// may make no progress, answering the thread's window messages meanwhile.
// Past that its call is cancelled and the program ends at once: the thread
// may never come back, and a share that does not answer an open is not
// going to give the sound either.
std::optional<OpenedFile> OpenForReading(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::u16string units = Utf16FromWtf8(name);
  Opening opening{std::wstring(units.begin(), units.end()), std::nullopt};
  const UniqueHandle thread(
      CreateThread(nullptr, 0, OpenOnThread, &opening, 0, nullptr));
  // No thread could be had: opened here, unbounded.
  if (!thread) return OpenNow(opening.name);
  const auto deadline = Clock::now() + kStallLimit;
  while (WaitForSingleObject(thread.get(), kOpenPollMs) != WAIT_OBJECT_0) {
    if (Clock::now() >= deadline) {
      CancelSynchronousIo(thread.get());
      EndProcessNow();
    }
    DelayMs(kOpenPollMs);
  }
  return std::move(opening.file);
}

ReadResult ReadSome(const FileHandle& file, std::uint8_t* buffer,
                    std::size_t capacity, int pipe_wait_ms) {
  const HANDLE handle = AsHandle(file);
  switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      return ReadPipe(handle, buffer, capacity, pipe_wait_ms);
    case FILE_TYPE_CHAR:
      return ReadCharacterDevice(handle, buffer, capacity, pipe_wait_ms);
    default:
      return ReadNow(handle, buffer, capacity);
  }
}

}  // namespace chime
