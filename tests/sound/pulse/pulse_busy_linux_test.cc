// The knock on a Unix socket against real sockets of the test's own: one
// that listens with its backlog filled by connects it never accepts, one
// with room, a socket file nobody listens on, and paths with no socket.
#include "sound/pulse/pulse_busy.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace chime::pulse {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_un AddressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket bound at path; listening with the backlog given, or not at all.
Fd BoundSocket(const fs::path& path, int backlog, bool listening) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = AddressOf(path);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                 sizeof address),
            0)
      << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(fd.get(), backlog), 0);
  }
  return fd;
}

class KnockOnTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "chime-knock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(KnockOnTest, FullBacklogIsBusyAndRoomIsTaken) {
  const fs::path path = dir_ / "native";
  const Fd server = BoundSocket(path, 2, true);
  ASSERT_EQ(KnockOn(path.string()), SocketAnswer::kTaken);
  // Each knock is closed at once but stays queued until accepted: the
  // backlog fills with knocks alone.
  int taken = 1;
  SocketAnswer answer = SocketAnswer::kTaken;
  while (answer == SocketAnswer::kTaken && taken < 64) {
    answer = KnockOn(path.string());
    if (answer == SocketAnswer::kTaken) ++taken;
  }
  EXPECT_EQ(answer, SocketAnswer::kBacklogFull);
  // Linux queues one more than the backlog.
  EXPECT_EQ(taken, 3);
  Fd accepted(accept(server.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_EQ(KnockOn(path.string()), SocketAnswer::kTaken);
}

TEST_F(KnockOnTest, NobodyWithoutAListener) {
  const fs::path left_behind = dir_ / "left-behind";
  { const Fd closed = BoundSocket(left_behind, 0, true); }
  const fs::path bound = dir_ / "bound";
  const Fd never_listened = BoundSocket(bound, 0, false);
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "not a socket";
  const std::string too_long =
      (dir_ / std::string(sizeof(sockaddr_un::sun_path), 'x')).string();
  for (const std::string& path :
       {left_behind.string(), bound.string(), file.string(),
        (dir_ / "missing").string(), (file / "under-a-file").string(),
        too_long}) {
    EXPECT_EQ(KnockOn(path), SocketAnswer::kNobody) << path;
  }
}

}  // namespace
}  // namespace chime::pulse
