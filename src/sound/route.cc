#include "sound/route.h"

#include <utility>

namespace chime {

AfterFailedOpen AfterOpen(RouteOpen open) {
  switch (open) {
    case RouteOpen::kRefused:
    case RouteOpen::kUnusable:
      return AfterFailedOpen::kTryNext;
    case RouteOpen::kOpened:
    case RouteOpen::kTimedOut:
      return AfterFailedOpen::kStop;
  }
  return AfterFailedOpen::kStop;
}

bool LoadFirstRoute(std::span<const Route* const> routes) {
  for (const Route* route : routes) {
    if (route->load()) return true;
  }
  return false;
}

bool AnyRouteLoaded(std::span<const Route* const> routes) {
  for (const Route* route : routes) {
    if (route->loaded()) return true;
  }
  return false;
}

void UnloadRoutes(std::span<const Route* const> routes,
                  SoundClock::time_point deadline) {
  for (const Route* route : routes) {
    WaitForNoThread(route->threads(), deadline - SoundClock::now());
  }
  for (const Route* route : routes) route->unload();
}

bool NoRouteThreadRunning(std::span<const Route* const> routes) {
  for (const Route* route : routes) {
    if (!NoThreadRunning(route->threads())) return false;
  }
  return true;
}

bool OpenOnRoutes(std::span<const Route* const> routes, const SoundData& data,
                  RouteOpened& opened) {
  for (const Route* route : routes) {
    if (!route->loaded() && !(route->loaded_at_open && route->load())) {
      continue;
    }
    RouteStream stream = NoRouteStream();
    const RouteOpen open = route->open(data, stream);
    if (open == RouteOpen::kOpened) {
      opened.route = route;
      opened.stream = std::move(stream);
      return true;
    }
    if (AfterOpen(open) == AfterFailedOpen::kStop) return false;
  }
  return false;
}

}  // namespace chime
