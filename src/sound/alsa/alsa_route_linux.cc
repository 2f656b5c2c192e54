// ALSA's default as a route of the backend (route.h).
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "sound/alsa/alsa_library_linux.h"
#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/alsa/alsa_playback_linux.h"
#include "sound/route.h"

namespace chime::alsa {
namespace {

void FreeStream(void* stream) { delete static_cast<Stream*>(stream); }

RouteOpen Open(const SoundData& data, RouteStream& opened) {
  std::optional<Stream> stream = OpenStreamWithin(data.sound);
  if (!stream) return RouteOpen::kRefused;
  Stream* held = new (std::nothrow) Stream(std::move(*stream));
  if (held == nullptr) return RouteOpen::kRefused;
  opened = RouteStream(held, FreeStream);
  return RouteOpen::kOpened;
}

RunningPlayback Start(std::shared_ptr<SoundData> data, RouteStream opened) {
  const std::unique_ptr<Stream> stream(static_cast<Stream*>(opened.release()));
  return StartPlayback(std::move(data), std::move(*stream));
}

}  // namespace

// libasound is loaded only for a sound that takes this route: loading it
// costs the pulse protocol's start for nothing.
extern const Route kRoute;
const Route kRoute{.load = Load,
                   .loaded = Loaded,
                   .unload = Unload,
                   .threads = Threads,
                   .open = Open,
                   .start = Start,
                   .loaded_at_open = true};

}  // namespace chime::alsa
