// The routes on Linux, in order: the pulse protocol where a server answers
// (PulseAudio, pipewire-pulse), else ALSA's default, which PipeWire,
// PulseAudio and JACK set-ups lead to as well.
#include "sound/route.h"

namespace chime {
namespace pulse {
extern const Route kRoute;
}  // namespace pulse
namespace alsa {
extern const Route kRoute;
}  // namespace alsa

namespace {

constexpr const Route* kRoutes[] = {&pulse::kRoute, &alsa::kRoute};

}  // namespace

std::span<const Route* const> SoundRoutes() { return kRoutes; }

}  // namespace chime
