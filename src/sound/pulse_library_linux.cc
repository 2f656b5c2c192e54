#include "sound/pulse_library_linux.h"

#include <dlfcn.h>

#include <memory>
#include <utility>

namespace chime {
namespace {

constexpr char kLibraryName[] = "libpulse.so.0";

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

std::unique_ptr<void, LibraryCloser> library;
PulseFunctions pulse;
ThreadCount pulse_threads;

}  // namespace

bool LoadPulse() {
  if (library) return true;
  std::unique_ptr<void, LibraryCloser> handle(
      dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return false;
  PulseFunctions loaded;
  bool complete = true;
#define CHIME_RESOLVE_PULSE(name)                    \
  loaded.name = reinterpret_cast<decltype(&::name)>( \
      dlsym(handle.get(), #name));                   \
  complete = complete && loaded.name != nullptr;
  CHIME_PULSE_FUNCTIONS(CHIME_RESOLVE_PULSE)
#undef CHIME_RESOLVE_PULSE
  if (!complete) return false;
  // A table kept for a stuck thread already holds these same addresses.
  if (NoThreadRunning(pulse_threads)) pulse = loaded;
  library = std::move(handle);
  return true;
}

bool PulseLoaded() { return library != nullptr; }

void UnloadPulse() {
  if (!library) return;
  if (NoThreadRunning(pulse_threads)) {
    pulse = {};
    library.reset();
  } else {
    // A stuck thread may still return into the library: it stays loaded
    // for the rest of the process.
    static_cast<void>(library.release());
  }
}

const PulseFunctions& Pulse() { return pulse; }

ThreadCount& PulseThreads() { return pulse_threads; }

}  // namespace chime
