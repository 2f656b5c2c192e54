// Slow storage for tests, preloaded with LD_PRELOAD: every read() of a
// regular file that reaches past CHIME_SLOW_READ_AFTER bytes (default
// 1 MiB) first sleeps CHIME_SLOW_READ_MS milliseconds, as a busy network
// share or USB stick would; with CHIME_SLOW_READ_ONCE=1 only the first
// such read does. Reads of pipes, sockets and devices are left alone.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : fallback;
}

std::atomic<bool> delayed_once{false};

// Found when the shim is loaded: the program's reads of files happen in a
// child forked from a process with threads, where the loader's lock may be
// held by a thread that no longer exists.
ReadFunction real_read = nullptr;

__attribute__((constructor)) void FindRead() {
  real_read = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
}

void DelayIfSlow(int fd, size_t count) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at + static_cast<off_t>(count) <=
                    Setting("CHIME_SLOW_READ_AFTER", 1 << 20)) {
    return;
  }
  if (Setting("CHIME_SLOW_READ_ONCE", 0) != 0 && delayed_once.exchange(true)) {
    return;
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(Setting("CHIME_SLOW_READ_MS", 0)));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  DelayIfSlow(fd, count);
  return real_read(fd, buffer, count);
}
