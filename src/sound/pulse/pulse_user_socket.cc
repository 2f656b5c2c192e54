#include "sound/pulse/pulse_user_socket.h"

#include <cstdio>

namespace chime::pulse {
namespace {

constexpr char kRuntimeDirFormat[] = "/run/user/%u";
constexpr char kSocketPathFormat[] = "/run/user/%u/pulse/native";
constexpr char kSocketAddressFormat[] = "unix:/run/user/%u/pulse/native";

Address Format(const char* format, std::uint32_t uid) {
  Address address{};
  std::snprintf(address.data(), address.size(), format,
                static_cast<unsigned>(uid));
  return address;
}

}  // namespace

Address UserRuntimeDir(std::uint32_t uid) {
  return Format(kRuntimeDirFormat, uid);
}

Address UserSocketPath(std::uint32_t uid) {
  return Format(kSocketPathFormat, uid);
}

Address UserSocketAddress(std::uint32_t uid) {
  return Format(kSocketAddressFormat, uid);
}

// A directory that anyone else could write, or that a symlink puts
// elsewhere, could hold a socket of someone else's server; one owned by
// another user is that user's. The socket's owner is the server's user,
// since the server creates it.
bool MayUseUserSocket(const UserSocketSighting& seen) {
  if (seen.server_variable_set) return false;
  if (seen.real_uid != seen.effective_uid) return false;
  const PathSighting& dir = seen.runtime_dir;
  if (!dir.exists || !dir.directory || dir.owner != seen.real_uid ||
      dir.group_writable || dir.other_writable) {
    return false;
  }
  const PathSighting& socket = seen.socket;
  return socket.exists && socket.socket && socket.owner == seen.real_uid;
}

}  // namespace chime::pulse
