/*
 * Gathers what the process and the file system say about the user's own socket and lets
 * MayUseUserSocket judge it. The look stops early once a variable is set or the directory is not a
 * real one, and the facts not gathered keep their defaults, which the rule refuses as well.
 */
#include "sound/pulse/pulse_user_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace chime::pulse {
namespace {

constexpr const char* kServerVariables[] = {"PULSE_SERVER", "XDG_RUNTIME_DIR",
                                            "PULSE_RUNTIME_PATH"};

// lstat, so that a symlink is seen as one.
PathSighting LookAt(const char* path) {
  PathSighting seen;
  struct stat status{};
  // Any failure, not just a missing path, reads as exists = false, which the rule refuses.
  if (lstat(path, &status) != 0) return seen;
  seen.exists = true;
  seen.directory = S_ISDIR(status.st_mode);
  seen.socket = S_ISSOCK(status.st_mode);
  seen.owner = status.st_uid;
  seen.group_writable = (status.st_mode & S_IWGRP) != 0;
  seen.other_writable = (status.st_mode & S_IWOTH) != 0;
  return seen;
}

UserSocketSighting LookAtUserSocket() {
  UserSocketSighting seen;
  seen.real_uid = getuid();
  seen.effective_uid = geteuid();
  for (const char* name : kServerVariables) {
    // A variable set to an empty string counts as set.
    seen.server_variable_set =
        seen.server_variable_set || getenv(name) != nullptr;
  }
  // Nothing to look at: the rule refuses whatever the paths hold.
  if (seen.server_variable_set) return seen;
  seen.runtime_dir = LookAt(UserRuntimeDir(seen.real_uid).data());
  if (!seen.runtime_dir.directory) return seen;
  seen.socket = LookAt(UserSocketPath(seen.real_uid).data());
  return seen;
}

}  // namespace

std::optional<Address> UserSocketToTry() {
  const UserSocketSighting seen = LookAtUserSocket();
  if (!MayUseUserSocket(seen)) return std::nullopt;
  return UserSocketAddress(seen.real_uid);
}

}  // namespace chime::pulse
