#include "sound/pulse/pulse_busy.h"

#include <algorithm>
#include <cerrno>

namespace chime::pulse {
namespace {

using std::chrono::milliseconds;

// The system-wide socket libpulse's runtime lookup tries last
// (PA_SYSTEM_RUNTIME_PATH as upstream and Debian build it).
constexpr std::string_view kSystemSocket = "/var/run/pulse/native";
constexpr std::string_view kUnixPrefix = "unix:";
constexpr milliseconds kFirstBackoff{5};
constexpr milliseconds kLongestBackoff{80};

// One address: its "{machine id}" dropped, then a path only if it names
// a Unix socket.
std::string_view UnixPathOf(std::string_view address) {
  if (address.starts_with('{')) {
    const std::size_t end = address.find('}');
    if (end == std::string_view::npos) return {};
    address.remove_prefix(end + 1);
  }
  if (address.starts_with(kUnixPrefix))
    address.remove_prefix(kUnixPrefix.size());
  return address.starts_with('/') ? address : std::string_view{};
}

void AddOnce(std::vector<std::string>& paths, std::string_view path) {
  if (path.empty()) return;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    paths.emplace_back(path);
  }
}

}  // namespace

// Only a full backlog says a server is there to wait for. Anything else
// that fails (a socket file left behind, no file, a path that is not a
// socket or may not be reached) will not change by waiting.
SocketAnswer ClassifyConnect(int result, int error) {
  if (result == 0) return SocketAnswer::kTaken;
  return error == EAGAIN ? SocketAnswer::kBacklogFull : SocketAnswer::kNobody;
}

std::vector<std::string> UnixSocketsOf(std::string_view servers) {
  std::vector<std::string> paths;
  while (!servers.empty()) {
    const std::size_t space = servers.find(' ');
    AddOnce(paths, UnixPathOf(servers.substr(0, space)));
    if (space == std::string_view::npos) break;
    servers.remove_prefix(space + 1);
  }
  return paths;
}

std::vector<std::string> SocketsTried(const RefusedLookup& lookup) {
  std::vector<std::string> paths;
  if (lookup.tried_last != nullptr) {
    AddOnce(paths, UnixPathOf(lookup.tried_last));
  }
  if (lookup.server_variable != nullptr) {
    for (const std::string& path : UnixSocketsOf(lookup.server_variable)) {
      AddOnce(paths, path);
    }
  } else if (lookup.tried_last != nullptr &&
             lookup.tried_last == kSystemSocket) {
    // libpulse's own runtime directory: PULSE_RUNTIME_PATH, else
    // XDG_RUNTIME_DIR's pulse/. Without either it is one under HOME, named
    // by the machine id; the user's own socket stands in for it there.
    if (lookup.runtime_path != nullptr && lookup.runtime_path[0] == '/') {
      AddOnce(paths, std::string(lookup.runtime_path) + "/native");
    } else if (lookup.runtime_path == nullptr &&
               lookup.xdg_runtime_dir != nullptr &&
               lookup.xdg_runtime_dir[0] == '/') {
      AddOnce(paths, std::string(lookup.xdg_runtime_dir) + "/pulse/native");
    }
  }
  if (lookup.own_socket != nullptr) {
    AddOnce(paths, UnixPathOf(lookup.own_socket));
  }
  return paths;
}

milliseconds BusyBackoff(int tries, unsigned spread) {
  milliseconds base = kFirstBackoff;
  for (int i = 1; i < tries && base < kLongestBackoff; ++i) base *= 2;
  base = std::min(base, kLongestBackoff);
  // 0 to 63 sixty-fourths of half the base, varied by try as well.
  const unsigned share = (spread + 41u * static_cast<unsigned>(tries)) % 64u;
  return base + base * share / 128;
}

// A socket that took the probe's connect had room again by then: a retry
// gets in, unless others took the room first.
RefusalStep StepAfterRefusal(std::span<const SocketAnswer> seen, int tries,
                             std::chrono::microseconds left, unsigned spread) {
  const bool listening = std::any_of(
      seen.begin(), seen.end(),
      [](SocketAnswer answer) { return answer != SocketAnswer::kNobody; });
  if (!listening) return {AfterRefusal::kRefused, milliseconds{0}};
  const milliseconds delay = BusyBackoff(tries, spread);
  if (delay >= left) return {AfterRefusal::kTimedOut, milliseconds{0}};
  return {AfterRefusal::kRetry, delay};
}

}  // namespace chime::pulse
