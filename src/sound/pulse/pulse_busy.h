// A pulse server that refused the connect because its listen backlog is
// full, told apart from a socket nobody listens on by what connect() says
// there; the sockets libpulse's lookup tried, and when to try it again:
// rules free of the system, and the look that feeds them.
#ifndef CHIME_SOUND_PULSE_PULSE_BUSY_H_
#define CHIME_SOUND_PULSE_PULSE_BUSY_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chime::pulse {

// What one non-blocking connect() to a Unix socket reported.
enum class SocketAnswer {
  kTaken,        // it connected: a server listens, with room to queue it
  kBacklogFull,  // EAGAIN: a server listens, its backlog full
  kNobody,       // ECONNREFUSED, ENOENT and the rest: no server to wait for
};

// result and error are connect()'s return value and errno.
SocketAnswer ClassifyConnect(int result, int error);

// The Unix socket paths among a server string's addresses, in order:
// libpulse's syntax, addresses separated by spaces, each "unix:PATH" or an
// absolute PATH, either after an optional "{machine id}". TCP addresses
// and host names are left out: a full TCP backlog drops the connection
// request, which the kernel sends again by itself within the open's bound.
std::vector<std::string> UnixSocketsOf(std::string_view servers);

// What a refused lookup went by.
struct RefusedLookup {
  // pa_context_get_server after the failure: the last address tried.
  const char* tried_last = nullptr;
  // PULSE_SERVER, PULSE_RUNTIME_PATH and XDG_RUNTIME_DIR; nullptr if unset.
  const char* server_variable = nullptr;
  const char* runtime_path = nullptr;
  const char* xdg_runtime_dir = nullptr;
  // The user's own socket, when it was tried after libpulse's lookup.
  const char* own_socket = nullptr;
};

// The Unix sockets the lookup tried, each once: the last address, every
// address of PULSE_SERVER, the user's runtime socket when the lookup went
// through the runtime directories (its last address is then the system
// socket), and the user's own socket.
std::vector<std::string> SocketsTried(const RefusedLookup& lookup);

enum class AfterRefusal {
  kRefused,   // nobody listens at any socket tried: go on as refused
  kRetry,     // a server listens there: connect again after the delay
  kTimedOut,  // a server listens, but the bound ends before a retry
};

struct RefusalStep {
  AfterRefusal next = AfterRefusal::kRefused;
  std::chrono::milliseconds delay{0};
};

// The delay before retry number tries (1 for the first): 5 ms, doubled at
// each retry up to 80 ms, lengthened by up to half of it by spread (the
// process's id), so that clients refused together do not all come back
// together.
std::chrono::milliseconds BusyBackoff(int tries, unsigned spread);

// What to do once a lookup's sockets answered as seen, with left to the
// open's deadline: a retry is only made if it starts before the deadline.
RefusalStep StepAfterRefusal(std::span<const SocketAnswer> seen, int tries,
                             std::chrono::microseconds left, unsigned spread);

// The look (pulse_busy_linux.cc): one non-blocking connect() to path,
// closed at once.
SocketAnswer KnockOn(const std::string& path);

// After a lookup that every address refused inside pa_context_connect:
// the environment read, a knock on each socket it tried, and the rule's
// step for retry number tries. tried_last and own_socket as in
// RefusedLookup.
RefusalStep StepAfterRefusedLookup(const char* tried_last,
                                   const char* own_socket, int tries,
                                   std::chrono::microseconds left);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_BUSY_H_
