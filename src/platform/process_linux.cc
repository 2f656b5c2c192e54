#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

#include "platform/process.h"

namespace chime {
namespace {

// Threads, the libraries' own among them, get at least the usual 8 MiB
// of stack even where the limit the process started with is tiny: the
// sound-server plugins recurse deeply while they read their configuration.
constexpr std::size_t kMinThreadStack = std::size_t{8} << 20;
// Far more descriptors than the process and its libraries use, and still
// within reach of select() in the libraries that use it.
constexpr rlim_t kDescriptorFloor = 1024;

// A descriptor whose writes go nowhere. Without /dev/null (a private /dev),
// a pipe whose reading end is closed fails every write with EPIPE, and a
// broken pipe no longer raises a signal here.
int SilentDescriptor() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) return null_fd;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  close(ends[0]);
  return ends[1];
}

void SilenceStandardStreams() {
  const int silent = SilentDescriptor();
  if (silent < 0) return;
  dup2(silent, STDOUT_FILENO);
  dup2(silent, STDERR_FILENO);
  if (silent > STDERR_FILENO) close(silent);
}

// A low soft limit goes up towards floor, as far as the hard limit allows:
// a sound-server client that runs out of descriptors or stack may crash
// instead of failing. Higher limits stay as they are, so that children of
// the plugins (a pipe's command) inherit nothing unusual.
void RaiseSoftLimit(int resource, rlim_t floor) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= floor) {
    return;
  }
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > floor
                       ? floor
                       : limit.rlim_max;
  setrlimit(resource, &limit);
}

// New threads take their default stack size from the stack limit the
// process started with, however small.
void EnsureThreadStacks() {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kMinThreadStack &&
      pthread_attr_setstacksize(&attr, kMinThreadStack) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

void PrepareProcess() {
  // A sound device that writes into a pipe (ALSA's file plugin can) must
  // not end the process when the pipe closes: the write just fails.
  signal(SIGPIPE, SIG_IGN);
  SilenceStandardStreams();
  RaiseSoftLimit(RLIMIT_NOFILE, kDescriptorFloor);
  RaiseSoftLimit(RLIMIT_STACK, kMinThreadStack);
  EnsureThreadStacks();
}

void EndProcessNow() { _exit(0); }

}  // namespace chime
