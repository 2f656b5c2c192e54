#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/file.h"
#include "platform/file_system.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;

// Linux transfers at most this much in one read() anyway.
constexpr std::size_t kMaxReadChunk = 0x7ffff000;
// The pipe from an opener holds this much (the most an unprivileged
// process may ask for), so that a file's first MiB comes in a few reads.
constexpr int kRelayBytes = 1 << 20;
constexpr std::size_t kRelayStep = std::size_t{1} << 20;
constexpr std::size_t kFirstRelayStep = std::size_t{64} << 10;
// Without close_range(), descriptors up to this many are closed one by one.
constexpr rlim_t kMostDescriptorsToClose = 1 << 16;

// What an opener reports before the file's bytes.
enum class Opened : std::uint32_t { kNot, kFile, kPipe };
struct Report {
  Opened opened = Opened::kNot;
  std::uint32_t unused = 0;
  std::uint64_t size = 0;
};

// An opener whose pipe is still open here.
struct Opener {
  int pipe = -1;
  pid_t pid = -1;
  std::unique_ptr<Opener> next;
};

// The openers whose pipes are still open here, newest first.
struct Openers {
  std::mutex mutex;
  std::unique_ptr<Opener> first;
};

// Never destroyed: a reader thread may still close its pipe while the
// process runs its exit handlers. Made in static storage of its own, so
// that its making cannot fail.
Openers& OpenersList() {
  alignas(Openers) static unsigned char storage[sizeof(Openers)];
  static Openers* const openers = ::new (storage) Openers;
  return *openers;
}

// Past its use an opener is killed: one stuck in a call of a FUSE daemon
// that honours interrupts is then released, one whose daemon does not ends
// once the daemon answers or goes. It is reaped only if it has already
// ended, and never waited for; an unreaped one cannot be replaced by
// another process under its pid, so the kill cannot miss.
void LeaveOpener(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

// The opener's report, if it comes within the bound.
bool ReadReport(int relay, Report& report) {
  const Clock::time_point give_up = Clock::now() + kStallLimit;
  auto* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(relay, bytes + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{relay, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The rest runs in the opener, a child forked from a process with threads:
// raw system calls only, no allocation and no lock.

void CloseAllBut(int keep) {
  if ((keep == 0 || close_range(0, static_cast<unsigned>(keep) - 1, 0) == 0) &&
      close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) {
    return;
  }
  rlimit limit{};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0
                         ? std::min(limit.rlim_cur, kMostDescriptorsToClose)
                         : kMostDescriptorsToClose;
  for (rlim_t fd = 0; fd < end; ++fd) {
    if (static_cast<int>(fd) != keep) close(static_cast<int>(fd));
  }
}

bool WriteAll(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until fd is ready for events: what poll reported of it, or 0 once
// the relay's reader has closed it (or poll fails).
short AwaitOrReaderGone(int fd, short events, int relay) {
  while (true) {
    pollfd ready[2] = {{fd, events, 0}, {relay, 0, 0}};
    const int polled = poll(ready, 2, -1);
    if (polled < 0 && errno == EINTR) continue;
    return polled > 0 && ready[1].revents == 0 ? ready[0].revents : 0;
  }
}

// Reads into a buffer of the opener's own and writes into the relay. Never
// splice(): it holds the pipe's lock while it reads, so a read that hangs
// would hang this process's reads of the relay with it, beyond any signal.
// A pipe's source is non-blocking, and it is waited for only until the
// relay's reader goes; a file's reads block, as reads of files do anyway.
void Relay(int source, bool is_pipe, int relay) {
  void* const mapped = mmap(nullptr, kRelayStep, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  char* const buffer = static_cast<char*>(mapped);
  std::size_t offset = 0;
  while (true) {
    // The first read is small, so that the headers come at once; then
    // reads end at whole MiB, as the reader's own do.
    const std::size_t step = offset < kFirstRelayStep
                                 ? kFirstRelayStep - offset
                                 : kRelayStep - offset % kRelayStep;
    const ssize_t n = read(source, buffer, step);
    if (n > 0) {
      if (!WriteAll(relay, buffer, static_cast<std::size_t>(n))) return;
      offset += static_cast<std::size_t>(n);
      continue;
    }
    // A FIFO opened before any writer reads as ended, yet its writer may
    // be a moment behind: poll reports a hang-up only once a writer has
    // come and gone, so it waits for the first one.
    if (n == 0) {
      if (is_pipe && (AwaitOrReaderGone(source, POLLIN, relay) & POLLIN) != 0) {
        continue;
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || AwaitOrReaderGone(source, POLLIN, relay) == 0) {
      return;
    }
  }
}

// Looks the name up, opens and examines it, and reports what it found;
// then relays the file's bytes. Every call here may hang on stalled
// storage, which is why it runs in a process that can be left behind.
[[noreturn]] void RunOpener(const char* name, int relay, pid_t parent) {
  // Ends with the thread that started it, which ends with the program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  CloseAllBut(relay);
  Report report;
  const int source = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat info;
  if (source >= 0 && fstat(source, &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (S_ISREG(info.st_mode)) {
      report.opened = Opened::kFile;
      report.size =
          static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    } else {
      report.opened = Opened::kPipe;
    }
  }
  if (!WriteAll(relay, &report, sizeof report)) _exit(0);
  if (report.opened == Opened::kFile) fcntl(source, F_SETFL, 0);
  if (report.opened != Opened::kNot) {
    Relay(source, S_ISFIFO(info.st_mode), relay);
  }
  _exit(0);
}

}  // namespace

void FileHandle::Close() {
  if (native_ == kNone) return;
  const int fd = static_cast<int>(native_);
  native_ = kNone;
  pid_t opener = -1;
  {
    // Forgotten before the descriptor is closed, while no other pipe can
    // have its number.
    Openers& openers = OpenersList();
    const std::lock_guard lock(openers.mutex);
    std::unique_ptr<Opener>* link = &openers.first;
    while (*link && (*link)->pipe != fd) link = &(*link)->next;
    if (*link) {
      opener = (*link)->pid;
      *link = std::move((*link)->next);
    }
  }
  close(fd);
  if (opener > 0) LeaveOpener(opener);
}

// A lookup, open or fstat can hang on stalled storage (a network share
// whose server went away, a FUSE daemon that stopped answering), and a
// FUSE daemon that does not honour interrupts keeps its caller waiting even
// through SIGKILL: no thread of this process could then ever leave it, and
// the process could never end. So a child process makes every call on the
// file and relays its bytes through a pipe, and that pipe is all this
// process ever reads or closes.
std::optional<OpenedFile> OpenForReading(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A copy that ends in a NUL, made before the fork: the opener allocates
  // nothing.
  const std::unique_ptr<char[]> path(new (std::nothrow) char[name.size() + 1]);
  if (!path) return std::nullopt;
  std::memcpy(path.get(), name.data(), name.size());
  path[name.size()] = '\0';
  int relay[2];
  if (pipe2(relay, O_CLOEXEC) != 0) return std::nullopt;
  FileHandle reading(relay[0]);
  fcntl(relay[0], F_SETFL, O_NONBLOCK);
  fcntl(relay[1], F_SETPIPE_SZ, kRelayBytes);
  const pid_t parent = getpid();
  // _Fork runs no fork handlers: the child needs none of the libraries'.
  const pid_t pid = _Fork();
  if (pid == 0) RunOpener(path.get(), relay[1], parent);
  close(relay[1]);
  if (pid < 0) return std::nullopt;
  std::unique_ptr<Opener> entry(new (std::nothrow) Opener);
  if (!entry) {
    LeaveOpener(pid);
    return std::nullopt;
  }
  entry->pipe = relay[0];
  entry->pid = pid;
  {
    Openers& openers = OpenersList();
    const std::lock_guard lock(openers.mutex);
    entry->next = std::move(openers.first);
    openers.first = std::move(entry);
  }
  Report report;
  if (!ReadReport(relay[0], report) || report.opened == Opened::kNot) {
    return std::nullopt;
  }
  OpenedFile file;
  file.handle = std::move(reading);
  file.is_pipe = report.opened == Opened::kPipe;
  file.size = report.size;
  return file;
}

ReadResult ReadSome(const FileHandle& file, std::uint8_t* buffer,
                    std::size_t capacity, int pipe_wait_ms) {
  const int fd = static_cast<int>(file.native());
  while (true) {
    const ssize_t n = read(fd, buffer, std::min(capacity, kMaxReadChunk));
    if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::kEnd};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::kError};
    // A pipe, or the pipe of a file whose opener has not delivered its
    // next bytes yet: wait for them, but not beyond the bound.
    pollfd ready{fd, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, pipe_wait_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) return {ReadStatus::kTimedOut};
    if (polled < 0) return {ReadStatus::kError};
  }
}

}  // namespace chime
