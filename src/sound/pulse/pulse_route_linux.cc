// The pulse protocol as a route of the backend (route.h).
#include <memory>
#include <utility>

#include "sound/pulse/pulse_library_linux.h"
#include "sound/pulse/pulse_playback_linux.h"
#include "sound/pulse/pulse_stream_linux.h"
#include "sound/route.h"

namespace chime::pulse {
namespace {

// An opened connection not played is released on a thread of its own, as
// a stopped server could hold its close up.
void ReleaseUnplayed(void* connection) {
  ReleaseConnection(UniqueConnection(static_cast<Connection*>(connection)));
}

RouteOpen Open(const SoundData& data, RouteStream& opened) {
  Opened pulse = OpenWithin(data.sound, data.name.data());
  if (pulse.outcome == RouteOpen::kOpened) {
    opened = RouteStream(pulse.connection.release(), ReleaseUnplayed);
  }
  return pulse.outcome;
}

RunningPlayback Start(std::shared_ptr<SoundData> data, RouteStream opened) {
  return StartPlayback(
      std::move(data),
      UniqueConnection(static_cast<Connection*>(opened.release())));
}

}  // namespace

extern const Route kRoute;
const Route kRoute{.load = Load,
                   .loaded = Loaded,
                   .unload = Unload,
                   .threads = Threads,
                   .open = Open,
                   .start = Start};

}  // namespace chime::pulse
