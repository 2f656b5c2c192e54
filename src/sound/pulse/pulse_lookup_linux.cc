#include "sound/pulse/pulse_lookup_linux.h"

#include <chrono>
#include <optional>
#include <string>

#include "sound/pulse/pulse_busy.h"
#include "sound/pulse/pulse_user_socket.h"

namespace chime::pulse {
namespace {

// With the loop locked: the context connected to server (nullptr: the one
// libpulse finds), ready or not by the deadline. A missing, refused or full
// local socket fails inside pa_context_connect, with untaken set: every
// address tried refused the connect itself. untaken is also set where the
// server took the connection and then ended it before the context was
// ready: PulseAudio and pipewire-pulse both drop a client beyond their 64
// at once in this way, and a server that went away meanwhile refuses the
// look at its socket that follows.
RouteOpen ConnectContext(Connection& connection, const char* server,
                         pa_usec_t deadline, bool& untaken) {
  const Functions& pulse = Library();
  untaken = false;
  if (pulse.pa_context_connect(connection.context, server,
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    untaken =
        pulse.pa_context_errno(connection.context) == PA_ERR_CONNECTIONREFUSED;
    return RouteOpen::kRefused;
  }
  if (!WaitForContext(connection, deadline)) return RouteOpen::kTimedOut;
  if (!connection.notes.failed) return RouteOpen::kOpened;
  untaken =
      pulse.pa_context_errno(connection.context) == PA_ERR_CONNECTIONTERMINATED;
  return RouteOpen::kRefused;
}

// What a lookup tried.
struct LookupTried {
  // every connect was refused inside the call, or the connection ended
  // before the context was ready
  bool untaken = false;
  std::string last;  // the last address libpulse tried
  std::optional<Address> own;
};

// With the loop locked: one lookup. libpulse's own comes first, so that a
// variable, a default-server of the client configuration or a server at
// one of its other places keeps its say. Where it finds nothing, each
// socket it tried was missing or refused inside the connect (about a
// millisecond for the whole lookup from cron's environment), and only then
// is the user's own socket in the runtime directory tried, on a new
// context and within the same deadline: trying it first would save only
// that. Autospawn is never asked for, so no lookup starts a server. A
// server that hangs where libpulse looked costs the bound as before, and
// the user's socket is then not tried. tried holds what a refused lookup
// went by, for the look at its sockets.
RouteOpen LookUpServer(Connection& connection, pa_usec_t deadline,
                       LookupTried& tried) {
  tried = {};
  const RouteOpen found =
      ConnectContext(connection, nullptr, deadline, tried.untaken);
  if (found != RouteOpen::kRefused) return found;
  if (tried.untaken) {
    if (const char* last =
            Library().pa_context_get_server(connection.context)) {
      tried.last = last;
    }
  }
  tried.own = UserSocketToTry();
  if (!tried.own) return found;
  if (!NewContext(connection)) return RouteOpen::kRefused;
  bool own_untaken = false;
  const RouteOpen own =
      ConnectContext(connection, tried.own->data(), deadline, own_untaken);
  tried.untaken = tried.untaken && own_untaken;
  return own;
}

// With the loop locked. A server whose listen backlog is full (a burst of
// clients, PulseAudio's backlog being 5) refuses the connect just as a
// socket nobody listens on does, and libpulse reports both alike: a look
// at the sockets tells them apart (pulse_busy.h). A busy server is tried
// again, after a backoff, until the open's deadline; a dead one is
// reported refused at once, as before.
}  // namespace

RouteOpen ConnectToServer(Connection& connection, pa_usec_t deadline) {
  const Functions& pulse = Library();
  for (int tries = 1;; ++tries) {
    LookupTried tried;
    const RouteOpen open = LookUpServer(connection, deadline, tried);
    if (open != RouteOpen::kRefused || !tried.untaken) return open;
    const pa_usec_t now = pulse.pa_rtclock_now();
    const std::chrono::microseconds left(deadline > now ? deadline - now : 0);
    const RefusalStep step = StepAfterRefusedLookup(
        tried.last.empty() ? nullptr : tried.last.c_str(),
        tried.own ? tried.own->data() : nullptr, tries, left);
    switch (step.next) {
      case AfterRefusal::kRefused:
        return RouteOpen::kRefused;
      case AfterRefusal::kTimedOut:
        return RouteOpen::kTimedOut;
      case AfterRefusal::kRetry:
        break;
    }
    const pa_usec_t wake =
        now + static_cast<pa_usec_t>(step.delay.count()) * PA_USEC_PER_MSEC;
    SleepOnLoop(connection, wake);
    if (!NewContext(connection)) return RouteOpen::kRefused;
  }
}

}  // namespace chime::pulse
