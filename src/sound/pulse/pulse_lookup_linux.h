// Where a pulse connection finds its server: libpulse's own lookup, else
// the user's own socket in the runtime directory (pulse_user_socket.h),
// tried again while the server is busy (pulse_busy.h).
#ifndef CHIME_SOUND_PULSE_PULSE_LOOKUP_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_LOOKUP_LINUX_H_

#include "sound/pulse/pulse_stream_linux.h"
#include "sound/route.h"

namespace chime::pulse {

// With the loop locked: the connection's context ready on a server by
// deadline; refused where none is there, timed out where one does not
// answer or stays busy.
RouteOpen ConnectToServer(Connection& connection, pa_usec_t deadline);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_LOOKUP_LINUX_H_
