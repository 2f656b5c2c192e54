// The calling user's own pulse socket in the per-user runtime directory
// (/run/user/UID/pulse/native): whether it may be handed to libpulse,
// decided from what lstat reported and the environment, and the look that
// gathers those facts.
#ifndef CHIME_SOUND_PULSE_PULSE_USER_SOCKET_H_
#define CHIME_SOUND_PULSE_PULSE_USER_SOCKET_H_

#include <array>
#include <cstdint>
#include <optional>

namespace chime::pulse {

// What lstat reported of one path.
struct PathSighting {
  bool exists = false;
  bool directory = false;
  bool socket = false;  // a Unix socket
  std::uint32_t owner = 0;
  bool group_writable = false;
  bool other_writable = false;
};

struct UserSocketSighting {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  // Any of the variables by which libpulse is told where to look:
  // PULSE_SERVER, XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH.
  bool server_variable_set = false;
  PathSighting runtime_dir;  // /run/user/UID
  PathSighting socket;       // /run/user/UID/pulse/native
};

// "unix:/run/user/" and a 32-bit UID and "/pulse/native", with its NUL.
using Address = std::array<char, 48>;

// The runtime directory of uid, the socket's path within it, and the
// socket as a server address.
Address UserRuntimeDir(std::uint32_t uid);
Address UserSocketPath(std::uint32_t uid);
Address UserSocketAddress(std::uint32_t uid);

// True only where no variable says where to look, the process acts as the
// user it runs for, the directory is a real one (not a symlink) of that
// user that no one else may write, and the socket there is that user's.
bool MayUseUserSocket(const UserSocketSighting& seen);

// The address to hand libpulse once its own lookup found no server, or
// none: a look (getuid, geteuid, getenv and two lstat calls), then the
// rule.
std::optional<Address> UserSocketToTry();

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_USER_SOCKET_H_
