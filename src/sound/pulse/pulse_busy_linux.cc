/*
 * Asks the system what the backoff rules need to know: it reads the environment, connects once to
 * each socket a refused lookup tried and hands the answers to StepAfterRefusal. The connects do
 * not block, so a full backlog comes back at once as EAGAIN.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sound/pulse/pulse_busy.h"

namespace chime::pulse {
namespace {

class SocketFd {
 public:
  SocketFd()
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~SocketFd() {
    if (fd_ >= 0) close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A connection the probe queued is closed before the server accepts it;
// the server then reads its end at once.
SocketAnswer KnockOn(const std::string& path) {
  sockaddr_un address{};
  // sun_path must hold the terminating null too, so a path exactly as long as the array is turned
  // away; a cut path would name another socket.
  if (path.size() >= sizeof address.sun_path) return SocketAnswer::kNobody;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const SocketFd fd;
  if (fd.get() < 0) return SocketAnswer::kNobody;
  const int result = connect(
      fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is read before fd's destructor closes the socket, which could change it.
  return ClassifyConnect(result, result == 0 ? 0 : errno);
}

RefusalStep StepAfterRefusedLookup(const char* tried_last,
                                   const char* own_socket, int tries,
                                   std::chrono::microseconds left) {
  RefusedLookup lookup;
  lookup.tried_last = tried_last;
  lookup.server_variable = std::getenv("PULSE_SERVER");
  lookup.runtime_path = std::getenv("PULSE_RUNTIME_PATH");
  lookup.xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  lookup.own_socket = own_socket;
  std::vector<SocketAnswer> seen;
  for (const std::string& path : SocketsTried(lookup)) {
    seen.push_back(KnockOn(path));
  }
  return StepAfterRefusal(seen, tries, left, static_cast<unsigned>(getpid()));
}

}  // namespace chime::pulse
