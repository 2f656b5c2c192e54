#include "sound/pulse/pulse_library_linux.h"

#include "platform/run_time_library.h"

namespace chime {
namespace {

constexpr char kLibraryName[] = "libpulse.so.0";

RunTimeLibrary<PulseFunctions> library;

bool Resolve(void* handle, PulseFunctions& table) {
  bool complete = true;
#define CHIME_RESOLVE_PULSE(name)                   \
  table.name = reinterpret_cast<decltype(&::name)>( \
      FindFunction(handle, #name));                 \
  complete = complete && table.name != nullptr;
  CHIME_PULSE_FUNCTIONS(CHIME_RESOLVE_PULSE)
#undef CHIME_RESOLVE_PULSE
  return complete;
}

}  // namespace

bool LoadPulse() { return LoadLibraryTable(library, kLibraryName, Resolve); }

bool PulseLoaded() { return library.handle != nullptr; }

void UnloadPulse() { UnloadLibraryTable(library, [](const PulseFunctions&) {}); }

const PulseFunctions& Pulse() { return library.table; }

ThreadCount& PulseThreads() { return library.threads; }

}  // namespace chime
