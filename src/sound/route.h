// A route to a sound server or device, as the Linux backend drives it: one
// table of operations that each route fills in its own folder, the ordered
// list of routes (routes_linux.cc), and the walk over a list at each open,
// with the rule for what follows a failed open.
#ifndef CHIME_SOUND_ROUTE_H_
#define CHIME_SOUND_ROUTE_H_

#include <memory>
#include <span>

#include "platform/bounded_call.h"
#include "sound/playback_control.h"
#include "sound/sound_data.h"

namespace chime {

// How an attempt to open a stream on a route ended.
enum class RouteOpen {
  kOpened,
  kRefused,   // nothing there, or it refused the client or the stream at once
  kTimedOut,  // a server that did not answer within the open's bound
  kUnusable,  // the route cannot carry the sound's format
};

// The next route is tried only where that cannot double the wait: a server
// that timed out is most likely where the next route leads too.
enum class AfterFailedOpen { kTryNext, kStop };
AfterFailedOpen AfterOpen(RouteOpen open);

// A stream a route opened and has not played, released by its route's own
// deleter (a pulse stream on a thread of its own, say).
using RouteStream = std::unique_ptr<void, void (*)(void*)>;

inline RouteStream NoRouteStream() { return RouteStream(nullptr, nullptr); }

struct Route {
  // Loads the route's library; true once it is loaded. Repeated calls keep
  // what is loaded.
  bool (*load)();
  bool (*loaded)();
  // Unloads the library unless one of its threads may still be inside it.
  void (*unload)();
  // Every thread that calls into the route's library.
  ThreadCount& (*threads)();
  // Opens a stream for data within kOpenLimit; opened holds it when kOpened.
  RouteOpen (*open)(const SoundData& data, RouteStream& opened);
  // Plays data on a stream this route opened; empty when no thread could
  // be had, the stream then released.
  RunningPlayback (*start)(std::shared_ptr<SoundData> data, RouteStream opened);
  // Loaded by the first open that reaches the route, where the backend's
  // open did not load it: a route tried later costs the first nothing.
  bool loaded_at_open = false;
};

// The routes of this platform, in the order they are tried.
std::span<const Route* const> SoundRoutes();

// A stream opened for one play, and the route that opened it.
struct RouteOpened {
  const Route* route = nullptr;
  RouteStream stream = NoRouteStream();
};

// Loads the first route that loads; false when none does.
bool LoadFirstRoute(std::span<const Route* const> routes);
bool AnyRouteLoaded(std::span<const Route* const> routes);
// Waits until no thread of any route is inside its library, until
// deadline at most, then unloads every route.
void UnloadRoutes(std::span<const Route* const> routes,
                  SoundClock::time_point deadline);
bool NoRouteThreadRunning(std::span<const Route* const> routes);

// Opens a stream on the first route that opens one, trying the next after
// a failed open as AfterOpen says; false when none opened.
bool OpenOnRoutes(std::span<const Route* const> routes, const SoundData& data,
                  RouteOpened& opened);

}  // namespace chime

#endif  // CHIME_SOUND_ROUTE_H_
