/*
 * Sends standard output and standard error to /dev/null, or leaves both alone if it cannot be
 * opened, and exits without cleanup.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

namespace chime {

void SilenceStandardStreams() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);
}

void EndProcessNow() { _exit(0); }

}  // namespace chime
