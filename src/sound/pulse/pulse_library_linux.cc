/*
 * Keeps the process's one table of libpulse functions, filled by Load at run time; Loaded goes by
 * the library's handle, and callers reach the functions through Library's reference.
 */
#include "sound/pulse/pulse_library_linux.h"

#include "platform/run_time_library.h"

namespace chime::pulse {
namespace {

constexpr char kLibraryName[] = "libpulse.so.0";

RunTimeLibrary<Functions> library;

CHIME_DEFINE_RESOLVE(Functions, CHIME_PULSE_FUNCTIONS)

}  // namespace

bool Load() { return LoadLibraryTable(library, kLibraryName, Resolve); }

bool Loaded() { return library.handle != nullptr; }

void Unload() {
  UnloadLibraryTable(library, [](const Functions&) {});
}

const Functions& Library() { return library.table; }

ThreadCount& Threads() { return library.threads; }

}  // namespace chime::pulse
