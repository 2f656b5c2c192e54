#include "sound/pulse/pulse_library_linux.h"

#include "platform/run_time_library.h"

namespace chime::pulse {
namespace {

constexpr char kLibraryName[] = "libpulse.so.0";

RunTimeLibrary<Functions> library;

bool Resolve(void* handle, Functions& table) {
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

bool Load() { return LoadLibraryTable(library, kLibraryName, Resolve); }

bool Loaded() { return library.handle != nullptr; }

void Unload() {
  UnloadLibraryTable(library, [](const Functions&) {});
}

const Functions& Library() { return library.table; }

ThreadCount& Threads() { return library.threads; }

}  // namespace chime::pulse
